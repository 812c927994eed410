// Pure rules of the connect flow and the connection dialog's submit.
import type { AutoForwardRule, CredentialKind, SessionAuth, SessionProfile, SessionProfileInput } from "../lib/ipc";

export const CELL_WIDTH_PX = 8.4;
export const CELL_HEIGHT_PX = 17;

// First terminal size of a new session from the contents area, in pixels.
export function terminalSizeFor(width: number, height: number): { cols: number; rows: number } {
  return {
    cols: Math.max(40, Math.floor(width / CELL_WIDTH_PX)),
    rows: Math.max(10, Math.floor(height / CELL_HEIGHT_PX)),
  };
}

// The decimal number at the start of a port field; none when the field does
// not begin with a digit.
export function leadingNumber(text: string): number | undefined {
  const m = /^[0-9]+/.exec(text);
  return m ? Number(m[0]) : undefined;
}

export interface ForwardRow {
  localPort: string;
  remoteHost: string;
  remotePort: string;
}

// Rows with both ports filled become rules; an empty remote host is loopback.
export function forwardRules(rows: ForwardRow[]): AutoForwardRule[] {
  const rules: AutoForwardRule[] = [];
  for (const r of rows) {
    if (r.localPort.trim() === "" || r.remotePort.trim() === "") continue;
    const local_port = leadingNumber(r.localPort.trim());
    const remote_port = leadingNumber(r.remotePort.trim());
    if (local_port === undefined || remote_port === undefined) continue;
    rules.push({ local_port, remote_host: r.remoteHost.trim() || "127.0.0.1", remote_port });
  }
  return rules;
}

export type AuthKind = "password" | "key_file";

export interface ConnectForm {
  host: string;
  port: string;
  username: string;
  authKind: AuthKind;
  password: string;
  keyPath: string;
  passphrase: string;
  gatewayId: string; // "" for a direct connection
  saveSecret: boolean;
  saveAsProfile: boolean;
  profileName: string;
  forwards: ForwardRow[];
}

export const EMPTY_FORM: Readonly<ConnectForm> = Object.freeze({
  host: "",
  port: "22",
  username: "",
  authKind: "password",
  password: "",
  keyPath: "",
  passphrase: "",
  gatewayId: "",
  saveSecret: false,
  saveAsProfile: false,
  profileName: "",
  forwards: [],
});

// The dialog's fields for a saved profile; secrets are filled later from the
// keychain.
export function formFromProfile(p: SessionProfile): ConnectForm {
  return {
    ...EMPTY_FORM,
    host: p.host,
    port: String(p.port),
    username: p.username,
    authKind: p.auth_type === "key_file" ? "key_file" : "password",
    keyPath: p.key_path ?? "",
    gatewayId: p.gateway_id ?? "",
    saveSecret: p.credential_stored,
    forwards: p.auto_forwards.map((f) => ({
      localPort: String(f.local_port),
      remoteHost: f.remote_host,
      remotePort: String(f.remote_port),
    })),
  };
}

export const secretKind = (kind: AuthKind): CredentialKind => (kind === "key_file" ? "passphrase" : "password");

// True when the dialog still points at the machine and account the profile
// was saved for; a stored secret belongs to that target only.
export function sameTarget(form: ConnectForm, p: SessionProfile): boolean {
  return form.host === p.host && leadingNumber(form.port) === leadingNumber(String(p.port)) && form.username === p.username;
}

export interface SubmitPlan {
  request: {
    host: string;
    port: number | undefined;
    username: string;
    auth: SessionAuth;
    gateway_id?: string;
  };
  // The profile to save, if any, and what to do with its secret.
  profile?: SessionProfileInput;
  storeSecret?: { kind: CredentialKind; secret: string };
  deleteSecret: boolean;
}

export function authFor(form: ConnectForm): SessionAuth {
  if (form.authKind === "key_file") {
    return form.passphrase === ""
      ? { type: "key_file", path: form.keyPath }
      : { type: "key_file", path: form.keyPath, passphrase: form.passphrase };
  }
  return { type: "password", password: form.password };
}

export function planSubmit(
  form: ConnectForm,
  prefill: SessionProfile | null,
  nowSeconds: number,
  newId: () => string,
): SubmitPlan {
  const gateway_id = form.gatewayId === "" ? undefined : form.gatewayId;
  const request = {
    host: form.host,
    port: leadingNumber(form.port),
    username: form.username,
    auth: authFor(form),
    gateway_id,
  };
  const rules = forwardRules(form.forwards);
  const kind = secretKind(form.authKind);
  const secret = form.authKind === "key_file" ? form.passphrase : form.password;
  if (prefill) {
    // A secret typed for another host, port or user never lands under this
    // profile: the profile keeps connecting to its own target.
    const storeSecret =
      form.saveSecret && secret !== "" && sameTarget(form, prefill) ? { kind, secret } : undefined;
    const profile: SessionProfileInput = {
      ...prefill,
      auto_forwards: rules,
      gateway_id,
      credential_stored: form.saveSecret && (storeSecret !== undefined || prefill.credential_stored),
      last_connected: nowSeconds,
    };
    if (gateway_id === undefined) delete profile.gateway_id;
    return {
      request,
      profile,
      storeSecret,
      deleteSecret: prefill.credential_stored && !form.saveSecret,
    };
  }
  if (form.saveAsProfile && form.profileName.trim() !== "") {
    const profile: SessionProfileInput = {
      id: newId(),
      name: form.profileName.trim(),
      host: form.host,
      port: request.port as number,
      username: form.username,
      auth_type: form.authKind,
      ...(form.authKind === "key_file" ? { key_path: form.keyPath } : {}),
      credential_stored: form.saveSecret,
      auto_forwards: rules,
      ...(gateway_id !== undefined ? { gateway_id } : {}),
      last_connected: nowSeconds,
    };
    return {
      request,
      profile,
      storeSecret: form.saveSecret && secret !== "" ? { kind, secret } : undefined,
      deleteSecret: false,
    };
  }
  return { request, deleteSecret: false };
}

// Gateway editor rules.
export type GatewayType = "tcp_proxy" | "proxy_jump";
export const defaultGatewayPort = (t: GatewayType) => (t === "tcp_proxy" ? 8022 : 22);

export function gatewayPort(text: string, t: GatewayType): number {
  const n = leadingNumber(text);
  return n === undefined || n === 0 ? defaultGatewayPort(t) : n;
}
