// Base64 of the stream frames to bytes and text.
export function decodeBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const utf8 = new TextDecoder();

export function decodeText(text: string): string {
  return utf8.decode(decodeBytes(text));
}
