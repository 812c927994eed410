// An on/off switch with its label.
export function Switch({
  checked,
  onChange,
  label,
  showLabel = true,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
  showLabel?: boolean;
}) {
  const knob = (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
      className="relative inline-flex h-[18px] w-8 shrink-0 cursor-pointer items-center rounded-full transition-colors duration-150"
      style={{ background: checked ? "var(--brand-accent)" : "var(--border-strong)" }}
    >
      <span
        className="absolute h-3.5 w-3.5 rounded-full bg-white shadow transition-transform duration-150"
        style={{ transform: checked ? "translateX(16px)" : "translateX(2px)" }}
      />
    </button>
  );
  if (!showLabel) return knob;
  return (
    <div className="flex items-center justify-between gap-2 text-[13px] text-[var(--text-secondary)]">
      <span>{label}</span>
      {knob}
    </div>
  );
}
