// The one way the page reaches the backend's operations: the desktop
// window's bridge when the page runs inside it, otherwise POST
// /api/<name> with the page's cookies. Every failure comes back as a record
// with `errinfo`, the same shape as a failure that an operation reports.
// Components reach it through api.ts, which types each operation.
import type { OperationName } from './operations';

export type Params = Record<string, unknown>;
export type Failure = { errinfo: string };

type BridgeApi = {
  callApi(functionName: string, args?: unknown): Promise<unknown>;
};

declare global {
  interface Window {
    tarvex?: { api: BridgeApi };
  }
}

export function isDesktop(): boolean {
  return !!(window.tarvex && window.tarvex.api);
}

export function errorOf(result: unknown): string {
  if (result && typeof result === 'object' && 'errinfo' in result) {
    const text = (result as { errinfo?: unknown }).errinfo;
    return typeof text === 'string' ? text : text ? String(text) : '';
  }
  return '';
}

function failure(text: string): Failure {
  return { errinfo: text };
}

async function overBridge(name: OperationName, params?: Params): Promise<unknown> {
  try {
    return await window.tarvex!.api.callApi(name, params);
  } catch (e) {
    return failure(e instanceof Error ? e.message : String(e));
  }
}

async function overHttp(name: OperationName, params?: Params): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch('/api/' + encodeURIComponent(name), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(params ?? {}),
    });
  } catch {
    return failure('Cannot reach the Tarvex server.');
  }
  if (!response.ok) return failure(`The server answered ${response.status} to ${name}.`);
  // Sign-out answers with a redirect that ends on the page itself.
  if (response.redirected) return {};
  try {
    return await response.json();
  } catch {
    return failure(`The server's answer to ${name} was not readable.`);
  }
}

// Calls one operation; the answer is the operation's result (null when it
// returns nothing) or a record with `errinfo`.
export function call<T = unknown>(name: OperationName, params?: Params): Promise<T | Failure> {
  return (isDesktop() ? overBridge(name, params) : overHttp(name, params)) as Promise<T | Failure>;
}

// The desktop keeps its session token in a cookie of its own window, where
// get_token finds it after a restart; browser clients get HTTP-only cookies
// from the server instead.
export function keepDesktopToken(token: string): void {
  const age = token ? 60 * 60 * 24 * 365 : 0;
  document.cookie = `client_token=${encodeURIComponent(token)}; path=/; max-age=${age}; SameSite=Strict`;
}

export type Progress = (done: number, total: number) => void;

// As call(), reporting the bytes sent and received as they go (uploads and
// downloads of files). The desktop bridge reports nothing until its answer.
export function callWithProgress<T = unknown>(
  name: OperationName,
  params: Params,
  onSend: Progress,
  onReceive: Progress,
): Promise<T | Failure> {
  if (isDesktop()) return call<T>(name, params);
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/' + encodeURIComponent(name));
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.upload.onprogress = (e) => onSend(e.loaded, e.lengthComputable ? e.total : 0);
    xhr.onprogress = (e) => onReceive(e.loaded, e.lengthComputable ? e.total : 0);
    xhr.onerror = () => resolve(failure('Cannot reach the Tarvex server.'));
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status >= 300) {
        resolve(failure(`The server answered ${xhr.status} to ${name}.`));
        return;
      }
      try {
        resolve(JSON.parse(xhr.responseText) as T);
      } catch {
        resolve(failure(`The server's answer to ${name} was not readable.`));
      }
    };
    xhr.send(JSON.stringify(params));
  });
}
