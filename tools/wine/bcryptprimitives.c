/* bcryptprimitives.dll for the Wine test prefix only, never for the ZIP:
 * Wine 8 lacks the DLL, whose ProcessPrng Rust's standard library imports
 * (the Typst engine is such a program); Windows 10 and later have the real
 * one. ProcessPrng fills the buffer from the system's generator; where the
 * original cannot fail, this one says FALSE if the generator does. */
#include <windows.h>
#include <ntsecapi.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : (ULONG)size;
    if (!RtlGenRandom(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
