// Base64 of the stream frames to bytes and text.

type FromBase64 = (text: string) => Uint8Array;

// Native where the engine has it (Chromium 140, Safari 18.2): one pass, no
// intermediate string, which matters for a terminal printing megabytes.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

function viaAtob(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const decodeBytes: FromBase64 = nativeFromBase64 ? (text) => nativeFromBase64.call(Uint8Array, text) : viaAtob;

const utf8 = new TextDecoder();

export function decodeText(text: string): string {
  return utf8.decode(decodeBytes(text));
}
