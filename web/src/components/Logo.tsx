// The product mark: a prompt in a rounded square.
export function Logo({ size = 22 }: { size?: number }) {
  return (
    <svg class="logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <rect x="1" y="1" width="22" height="22" rx="6" fill="var(--accent)" />
      <path
        d="M6.5 8 10.5 12 6.5 16"
        fill="none"
        stroke="var(--on-accent)"
        stroke-width="2.2"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
      <path d="M12.5 16.5h5" stroke="var(--on-accent)" stroke-width="2.2" stroke-linecap="round" />
    </svg>
  );
}
