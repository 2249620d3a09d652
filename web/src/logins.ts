import { api } from './api';
import { app } from './app_state';
import { errorOf } from './transport';

// A login of this computer or of a web host, as get_credentials lists it.
export interface Credential {
  alias: string;
  type?: string;
  username?: string;
  password?: string;
  prikey?: string;
  passphrase?: string;
  [other: string]: unknown;
}

export interface Credentials {
  credentialListing?: Credential[];
  credentialMapping?: Record<string, Record<string, string | null>>;
}

// Stores a login typed for a server (in its form, or when it first connects
// from a computer that has none for it) as a credential of this computer,
// or of the web host, named "<server>-login", and gives that name.
export async function keepNewLogin(server: string, login: Credential): Promise<string | { error: string }> {
  const reply = await api.getCredentials<Credentials>('localhost');
  const failure = errorOf(reply);
  if (failure) return { error: failure };
  const listing = (reply && typeof reply === 'object' ? (reply as Credentials).credentialListing : []) ?? [];
  const taken = new Set(listing.map((c) => c.alias));
  let alias = `${server}-login`;
  for (let n = 2; taken.has(alias); n++) alias = `${server}-login-${n}`;
  const written = await api.setCredentials<Credentials>({
    tbh: 'localhost',
    team_id: app.session.get().team0 ?? '',
    credentialListing: [...listing, { ...login, alias }],
  });
  const writeError = errorOf(written);
  return writeError ? { error: writeError } : alias;
}
