// Prints the stored form of a bearer token, as the agent keeps it in the
// paired clients of its state file: SipHash-1-3 under the agent's fixed
// token-hash key of the token's bytes followed by one 0xFF byte, as 16
// lower-case hexadecimal digits. Used to pair a client before the agent
// starts (agent/src/ids/ids.h has the reference and its test vectors).
//
//   node token_hash.mjs <token>
const MASK = (1n << 64n) - 1n;
const K0 = 0x3a6f1d92c45be807n;
const K1 = 0xd1e0b54c7f29a368n;

const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & MASK;

function siphash13(bytes) {
  const v = [K0 ^ 0x736f6d6570736575n, K1 ^ 0x646f72616e646f6dn, K0 ^ 0x6c7967656e657261n, K1 ^ 0x7465646279746573n];
  const round = () => {
    v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  const compress = (m) => { v[3] ^= m; round(); v[0] ^= m; };
  const full = bytes.length - (bytes.length % 8);
  for (let i = 0; i < full; i += 8) compress(bytes.readBigUInt64LE(i));
  // The last block carries the message length modulo 256 in its top byte.
  let last = BigInt(bytes.length & 0xff) << 56n;
  for (let i = full; i < bytes.length; i++) last |= BigInt(bytes[i]) << BigInt(8 * (i - full));
  compress(last);
  v[2] ^= 0xffn;
  round(); round(); round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

if (process.argv.length !== 3) {
  console.error('usage: node token_hash.mjs <token>');
  process.exit(2);
}
const bytes = Buffer.concat([Buffer.from(process.argv[2], 'utf8'), Buffer.from([0xff])]);
console.log(siphash13(bytes).toString(16).padStart(16, '0'));
