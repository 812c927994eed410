import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { GatewayProfile, SessionProfile } from "../../src/lib/ipc";
import { gatewayOptionLabel } from "../../src/sessions/ConnectionDialog";
import { gatewayRecord } from "../../src/sessions/GatewaySettings";
import { forwardsLine, profileLine } from "../../src/sessions/ProfileDialogs";
import { dotColour } from "../../src/sessions/SessionList";
import { connectionState, Notices } from "../../src/workbench/chrome";

describe("session views", () => {
  it.each([
    ["Running", "var(--status-success)"],
    ["Connecting", "var(--status-info)"],
    ["Exited (code: 0)", "var(--status-warning)"],
    [{ Failed: "x" }, "var(--status-danger)"],
    ["Reconnecting (1/5)", "var(--text-tertiary)"],
    ["Failed: auth", "var(--text-tertiary)"],
  ])("status %j has the dot %s", (status, colour) => {
    expect(dotColour(status as string)).toBe(colour);
  });

  it.each([
    ["Running", "연결됨", "filled"],
    ["Connecting", "연결 중", "pulse"],
    ["Reconnecting (1/5)", "끊김", "outline"],
    [undefined, "끊김", "outline"],
  ])("status bar for %j says %s", (status, text, dot) => {
    expect(connectionState(status)).toStrictEqual({ text, dot });
  });

  it("describes saved profiles and gateways", () => {
    const p: SessionProfile = { id: "p", name: "n", host: "h", port: 2222, username: "u", auth_type: "key_file", key_path: "/k",
      credential_stored: false, gateway_id: null, last_connected: null, auto_forwards: [
        { local_port: 3000, remote_host: "127.0.0.1", remote_port: 3001 },
        { local_port: 8080, remote_host: "x", remote_port: 80 },
      ] };
    const gateway = (name: string, connection_type: GatewayProfile["connection_type"]): GatewayProfile => ({
      id: "g", name, host: "h", port: 22, username: null, auth_type: "password", key_path: null, connection_type,
      credential_stored: false, created_at: null,
    });
    expect(profileLine(p)).toBe("u@h:2222 (Key)");
    expect(profileLine({ ...p, auth_type: "password" })).toBe("u@h:2222");
    expect(forwardsLine(p)).toBe("Forwards: 3000→3001, 8080→80");
    expect(forwardsLine({ ...p, auto_forwards: [] })).toBeNull();
    expect(gatewayOptionLabel(gateway("Bastion", "proxy_jump"))).toBe("Bastion (ProxyJump)");
    expect(gatewayOptionLabel(gateway("Corp", "tcp_proxy"))).toBe("Corp (TCP Proxy)");
  });

  const base = {
    id: null,
    name: "  ",
    type: "proxy_jump" as const,
    host: " gw.example ",
    port: "x",
    username: " ",
    authKind: "password" as const,
    password: "",
    keyPath: "",
    passphrase: "",
  };
  it.each([
    ["a new proxy-jump gateway, blank name and bad port", base, {
      id: "new", name: "gw.example", host: "gw.example", port: 22, auth_type: "password",
      connection_type: "proxy_jump", credential_stored: false, created_at: 99,
    }],
    ["a tcp proxy with port 0 and a password", { ...base, type: "tcp_proxy" as const, port: "0", password: "pw", username: " ops " }, {
      id: "new", name: "gw.example", host: "gw.example", port: 8022, username: "ops", auth_type: "password",
      connection_type: "tcp_proxy", credential_stored: true, created_at: 99,
    }],
    ["an edited key gateway", { ...base, id: "g1", name: " Bastion ", port: "2200", authKind: "key_file" as const, keyPath: " ~/.ssh/k ", passphrase: "pp" }, {
      id: "g1", name: "Bastion", host: "gw.example", port: 2200, auth_type: "key_file", key_path: "~/.ssh/k",
      connection_type: "proxy_jump", credential_stored: true,
    }],
  ])("gateway record: %s", (_n, form, expected) => {
    expect(gatewayRecord(form, 99, () => "new")).toStrictEqual(expected);
  });

  it("draws each notice type with its sign and dismiss button", () => {
    const html = renderToStaticMarkup(
      <Notices
        notices={[
          { id: "1", type: "error", message: "연결 실패: x", timestamp: 0 },
          { id: "2", type: "warning", message: "w", timestamp: 0 },
          { id: "3", type: "info", message: "i", timestamp: 0 },
          { id: "4", type: "success", message: "s", timestamp: 0 },
        ]}
        onDismiss={() => {}}
      />,
    );
    const signs = [...html.matchAll(/data-notice="(\w+)".*?<span[^>]*>(.)<\/span>/g)].map((m) => [m[1], m[2]]);
    expect(signs).toStrictEqual([["error", "✗"], ["warning", "⚠"], ["info", "ℹ"], ["success", "✓"]]);
    expect(html.match(/✕/g)).toHaveLength(4);
    expect(html).toContain("var(--agent-denied-bg)");
  });
});
