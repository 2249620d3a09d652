// What the page and the separately loaded editor bundle agree on.
export interface EditorOptions {
  text: string;
  filename: string;
  dark: boolean;
  onChange(): void;
}

export interface EditorHandle {
  text(): string;
  setDark(dark: boolean): void;
  focus(): void;
  destroy(): void;
}

export interface EditorApi {
  create(parent: HTMLElement, options: EditorOptions): EditorHandle;
}
