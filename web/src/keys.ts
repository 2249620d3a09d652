// Unique keys for terminal tabs: the backend keys each tab's SSH session and
// stream by it.
export function newTabKey(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'tab-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
