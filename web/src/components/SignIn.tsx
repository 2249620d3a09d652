import { useEffect, useRef, useState } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import { api } from '../api';
import { isDesktop } from '../transport';
import { Logo } from './Logo';

const PROVIDERS = [
  { agent: 'Email', label: 'Continue with e-mail', primary: true },
  { agent: 'Github', label: 'Continue with GitHub', primary: false },
  { agent: 'Google', label: 'Continue with Google', primary: false },
] as const;

type Agent = (typeof PROVIDERS)[number]['agent'];

// The ways in that the backend can start: GitHub and Google only where an
// OAuth app is set up. E-mail alone until it has said.
function useOfferedProviders(): readonly Agent[] {
  const [offered, setOffered] = useState<readonly Agent[]>(['Email']);
  useEffect(() => {
    let live = true;
    void api.signInProviders().then((reply) => {
      const list = reply && typeof reply === 'object' && 'providers' in reply ? reply.providers : null;
      if (live && Array.isArray(list))
        setOffered(PROVIDERS.map((p) => p.agent).filter((agent) => list.includes(agent)));
    });
    return () => {
      live = false;
    };
  }, []);
  return offered;
}

export function SignIn() {
  const offered = useOfferedProviders();
  const errors = useStore(app.errors);
  const pending = useStore(app.signingIn);
  const error = errors.signin;
  // The first way in has the focus, so Return starts the sign-in.
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div class="signin">
      <section class="signin-card" aria-labelledby="signin-title">
        <div class="signin-brand">
          <Logo size={36} />
          <div>
            <h1 id="signin-title">Sign in to Tarvex</h1>
            <p class="muted">Your team's servers, tasks and pipelines in one console.</p>
          </div>
        </div>
        <div class="signin-actions">
          {PROVIDERS.filter((p) => offered.includes(p.agent)).map((p) => (
            <button
              key={p.agent}
              ref={p.primary ? first : undefined}
              class={p.primary ? 'btn btn-primary btn-wide' : 'btn btn-wide'}
              disabled={!!pending}
              aria-busy={pending === p.agent}
              onClick={() => void app.signIn(p.agent)}
            >
              {pending === p.agent ? 'Waiting for the account service…' : p.label}
            </button>
          ))}
        </div>
        {pending && isDesktop() && (
          <p class="muted small" role="status">
            Finish signing in in your browser; this window follows.{' '}
            <button class="link" onClick={() => app.cancelSignIn()}>
              Cancel
            </button>
          </p>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </section>
    </div>
  );
}
