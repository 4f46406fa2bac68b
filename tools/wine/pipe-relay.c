/* pipe-relay.exe <program> [<arguments>...], for the Wine checks only:
 * starts the program on Windows pipes, as the agent starts its compile
 * host, and relays between them and this program's own standard input and
 * output. Under Wine a Windows program's standard handles may be the host's
 * pipes, which Node's libuv cannot open ("EBADF"); a Windows parent's pipes
 * it can. The end of this program's input closes the child's input; the
 * child's standard error is this program's; the exit code is the child's. */
#include <windows.h>

struct Copy {
  HANDLE from;
  HANDLE to;
};

static DWORD WINAPI copy(LPVOID param) {
  struct Copy* c = (struct Copy*)param;
  char buffer[65536];
  DWORD got;
  DWORD put;
  while (ReadFile(c->from, buffer, sizeof buffer, &got, NULL) && got > 0) {
    for (DWORD done = 0; done < got; done += put) {
      if (!WriteFile(c->to, buffer + done, got - done, &put, NULL)) goto end;
    }
  }
end:
  CloseHandle(c->to);
  return 0;
}

int wmain(void) {
  /* The child's command line is the rest of this one, as it was quoted. */
  const wchar_t* rest = GetCommandLineW();
  if (*rest == L'"') {
    for (++rest; *rest && *rest != L'"'; ++rest) {
    }
    if (*rest) ++rest;
  } else {
    while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
  }
  while (*rest == L' ' || *rest == L'\t') ++rest;
  if (!*rest) return 2;

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE child_in, to_child, from_child, child_out;
  if (!CreatePipe(&child_in, &to_child, &inherit, 0) || !CreatePipe(&from_child, &child_out, &inherit, 0)) return 3;
  SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW start;
  ZeroMemory(&start, sizeof start);
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = child_in;
  start.hStdOutput = child_out;
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  wchar_t* line = _wcsdup(rest);
  if (!line || !CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &child)) return 4;
  CloseHandle(child_in);
  CloseHandle(child_out);

  struct Copy in = {GetStdHandle(STD_INPUT_HANDLE), to_child};
  struct Copy out = {from_child, GetStdHandle(STD_OUTPUT_HANDLE)};
  HANDLE threads[2] = {CreateThread(NULL, 0, copy, &in, 0, NULL), CreateThread(NULL, 0, copy, &out, 0, NULL)};
  WaitForSingleObject(child.hProcess, INFINITE);
  WaitForSingleObject(threads[1], INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  return (int)code;
}
