// Each server keeps one colour of the theme's 24 (--c0..--c23), the same in
// its panel, its chip and its lines of the merged view. Colours are handed
// out in order as servers first show, and kept in this browser's storage, so
// five servers get five different colours and a server keeps its colour from
// one day to the next.
export const SERVER_COLOURS = 24;
const STORAGE_KEY = 'tx-server-colours';

let assigned: Record<string, number> | null = null;

function load(): Record<string, number> {
  if (assigned) return assigned;
  assigned = {};
  try {
    const kept = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '{}') as unknown;
    if (kept && typeof kept === 'object' && !Array.isArray(kept)) {
      for (const [key, value] of Object.entries(kept)) {
        if (Number.isInteger(value) && (value as number) >= 0 && (value as number) < SERVER_COLOURS) {
          assigned[key] = value as number;
        }
      }
    }
  } catch {
    // Storage may be off or hold something else: colours then last for this page.
  }
  return assigned;
}

// The colour least in use, the lowest of those: with 24 servers or fewer
// every server has its own.
function nextColour(taken: Record<string, number>): number {
  const uses = new Array<number>(SERVER_COLOURS).fill(0);
  for (const value of Object.values(taken)) uses[value]++;
  return uses.indexOf(Math.min(...uses));
}

export function colourOf(serverKey: string): number {
  const taken = load();
  if (!(serverKey in taken)) {
    taken[serverKey] = nextColour(taken);
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(taken));
    } catch {
      // As above.
    }
  }
  return taken[serverKey];
}

// For an element's style: its server's colour as the variable --c.
export function colourStyle(serverKey: string): Record<string, string> {
  return { '--c': `var(--c${colourOf(serverKey)})` };
}

// For tests: forget what this page assigned (storage stays).
export function resetColoursForTest(): void {
  assigned = null;
}
