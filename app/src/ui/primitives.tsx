// Small building blocks shared by the page's dialogs and panels.
import { Eye, EyeOff } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type InputHTMLAttributes, type ReactNode } from "react";
import { useKeysClaim } from "../lib/keys";

export function Modal({
  open,
  onClose,
  width,
  maxHeight,
  label,
  children,
}: {
  open: boolean;
  onClose: () => void;
  width: number | string;
  maxHeight?: number | string;
  label: string;
  children: ReactNode;
}) {
  // A press and its release both on the backdrop close the dialog, unless a
  // field in it was edited: a slip of the mouse must not lose a half-filled form.
  const pressedOutside = useRef(false);
  const edited = useRef(false);
  // The dialog keeps the keys while open; they go back to where they were when it closes.
  const dialog = useRef<HTMLDivElement>(null);
  useKeysClaim(open, dialog, "dialog");
  useEffect(() => {
    edited.current = false;
  }, [open]);
  // Escape acts on the dialog as shown, from its first paint on. Passive effects run
  // after the paint: a key pressed right after a change no event caused (an install
  // that finished) met the handler of the state before and was ignored.
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });
  useLayoutEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close.current();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);
  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/50 backdrop-blur-[2px]"
      onMouseDown={(e) => {
        pressedOutside.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const outside = pressedOutside.current && e.target === e.currentTarget;
        pressedOutside.current = false;
        if (outside && !edited.current) onClose();
      }}
    >
      <div
        ref={dialog}
        onInput={() => (edited.current = true)}
        onChange={() => (edited.current = true)}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className="flex flex-col overflow-hidden bg-[var(--bg-surface-elevated)] border border-[var(--border-default)] text-[var(--text-primary)]"
        style={{
          width,
          maxHeight,
          maxWidth: "calc(100vw - 2rem)",
          borderRadius: "var(--radius-lg)",
          boxShadow: "var(--shadow-lg)",
        }}
      >
        {children}
      </div>
    </div>
  );
}

export function DialogHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div
      className="flex items-center justify-between gap-2 px-5 py-3.5 border-b border-b-[var(--border-soft)]"
    >
      <h2 className="m-0 truncate font-semibold text-[length:var(--font-size-title-sm)]">
        {title}
      </h2>
      <div className="flex shrink-0 items-center gap-1.5">{children}</div>
    </div>
  );
}

type ButtonKind = "primary" | "ghost" | "danger" | "subtle";

const buttonStyle: Record<ButtonKind, React.CSSProperties> = {
  primary: { background: "var(--action-primary-bg)", color: "var(--action-primary-fg)" },
  ghost: { background: "transparent", color: "var(--text-secondary)", border: "1px solid var(--border-default)" },
  danger: { background: "transparent", color: "var(--status-danger)", border: "1px solid var(--agent-denied-border)" },
  subtle: { background: "var(--bg-surface-subtle)", color: "var(--text-secondary)" },
};

export function Button({
  kind = "ghost",
  className = "",
  ...props
}: React.ButtonHTMLAttributes<HTMLButtonElement> & { kind?: ButtonKind }) {
  return (
    <button
      type="button"
      {...props}
      className={
        "inline-flex h-8 cursor-pointer items-center justify-center gap-1.5 rounded-md px-3 text-[13px] font-medium " +
        "transition-[filter,background] duration-150 hover:brightness-125 disabled:cursor-not-allowed disabled:opacity-45 " +
        className
      }
      style={{ ...buttonStyle[kind], ...props.style }}
    />
  );
}

export function IconButton({ title, children, className = "", ...props }: React.ButtonHTMLAttributes<HTMLButtonElement> & { title: string }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      {...props}
      className={
        "inline-flex h-6 w-6 cursor-pointer items-center justify-center rounded-md text-[var(--text-tertiary)] " +
        "transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] hover:text-[var(--text-primary)] " +
        className
      }
    >
      {children}
    </button>
  );
}

export const inputClass =
  "h-8 w-full min-w-0 rounded-md border px-2.5 text-[13px] outline-none transition-colors duration-150 " +
  "border-[var(--border-default)] bg-[var(--bg-input)] text-[var(--text-primary)] placeholder:text-[var(--text-tertiary)] " +
  "focus:border-[var(--brand-accent)] disabled:opacity-60";

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: string }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[12px] font-medium text-[var(--text-secondary)]">
        {label}
      </span>
      {children}
      {hint && (
        <span className="text-[11px] text-[var(--text-tertiary)]">
          {hint}
        </span>
      )}
    </label>
  );
}

// A password input with a reveal toggle.
export function SecretInput({
  autoFocusWhen,
  ...props
}: InputHTMLAttributes<HTMLInputElement> & { autoFocusWhen?: boolean }) {
  const [shown, setShown] = useState(false);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (autoFocusWhen) ref.current?.focus();
  }, [autoFocusWhen]);
  return (
    <div className="relative">
      <input ref={ref} {...props} type={shown ? "text" : "password"} className={inputClass + " pr-8"} />
      <button
        type="button"
        tabIndex={-1}
        title={shown ? "숨기기" : "보기"}
        aria-label={shown ? "숨기기" : "보기"}
        onClick={() => setShown((v) => !v)}
        className="absolute top-1/2 right-1.5 flex h-6 w-6 -translate-y-1/2 cursor-pointer items-center justify-center rounded text-[var(--text-tertiary)] hover:text-[var(--text-primary)]"
      >
        {shown ? <EyeOff size={14} /> : <Eye size={14} />}
      </button>
    </div>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: T;
  options: { value: T; label: string }[];
  onChange: (v: T) => void;
  label: string;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex rounded-md p-0.5 bg-[var(--bg-input)] border border-[var(--border-default)]">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          onClick={() => onChange(o.value)}
          className="h-7 flex-1 cursor-pointer rounded text-[12px] font-medium transition-colors duration-150"
          style={
            o.value === value
              ? { background: "var(--action-primary-bg)", color: "var(--action-primary-fg)" }
              : { background: "transparent", color: "var(--text-tertiary)" }
          }
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Check({ checked, onChange, children }: { checked: boolean; onChange: (v: boolean) => void; children: ReactNode }) {
  return (
    <label className="flex cursor-pointer items-center gap-2 text-[13px] text-[var(--text-secondary)]">
      <input
        type="checkbox"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
        className="h-3.5 w-3.5 cursor-pointer accent-[var(--brand-accent)]"
      />
      {children}
    </label>
  );
}

// A status light in the given colour, filled or as a ring.
export const Dot = ({ colour, filled = true }: { colour: string; filled?: boolean }) => (
  <span
    className="h-2 w-2 shrink-0 rounded-full"
    style={filled ? { background: colour, boxShadow: `0 0 0 2px color-mix(in srgb, ${colour} 20%, transparent)` } : { border: `1.5px solid ${colour}` }}
  />
);
