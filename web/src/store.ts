import { useEffect, useState } from 'preact/hooks';

// A value that components follow: set() re-renders every component that
// reads it through useStore().
export class Store<T> {
  private listeners = new Set<(value: T) => void>();

  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(value: T): void {
    this.value = value;
    for (const listener of [...this.listeners]) listener(value);
  }

  update(change: (value: T) => T): void {
    this.set(change(this.value));
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export function useStore<T>(store: Store<T>): T {
  const value = store.get();
  const [, setTick] = useState(0);
  useEffect(() => {
    const unsubscribe = store.subscribe(() => setTick((n) => n + 1));
    // Effects run after the paint: a change made in between (a fast bridge
    // answer at start-up) would otherwise never reach this component.
    if (store.get() !== value) setTick((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return value;
}
