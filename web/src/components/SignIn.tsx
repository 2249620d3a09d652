import { useEffect, useRef } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import { isDesktop } from '../transport';
import { Logo } from './Logo';

const PROVIDERS = [
  { agent: 'Email', label: 'Continue with e-mail', primary: true },
  { agent: 'Github', label: 'Continue with GitHub', primary: false },
  { agent: 'Google', label: 'Continue with Google', primary: false },
] as const;

export function SignIn() {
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
          {PROVIDERS.map((p) => (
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
