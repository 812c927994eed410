import { describe, expect, it } from "vitest";
import {
  EMPTY_FORM,
  formFromProfile,
  forwardRules,
  gatewayPort,
  leadingNumber,
  planSubmit,
  terminalSizeFor,
  type ConnectForm,
} from "../../src/sessions/connect";
import type { SessionProfile } from "../../src/lib/ipc";

describe("connect rules", () => {
  it.each([
    [1000, 600, 119, 35],
    [840, 170, 100, 10],
    [100, 50, 40, 10],
    [0, 0, 40, 10],
    [1679.9, 509.9, 199, 29],
  ])("area %f × %f gives %i × %i", (w, h, cols, rows) => {
    expect(terminalSizeFor(w, h)).toStrictEqual({ cols, rows });
  });

  it.each([
    ["22", 22],
    ["2222abc", 2222],
    ["0", 0],
    [" 22", undefined],
    ["abc", undefined],
    ["", undefined],
    ["-1", undefined],
  ])("port field %j reads %j", (text, n) => {
    expect(leadingNumber(text)).toBe(n);
  });

  it("keeps only rows with both ports, loopback when the host is empty", () => {
    expect(
      forwardRules([
        { localPort: "3000", remoteHost: "", remotePort: "3001" },
        { localPort: "", remoteHost: "db", remotePort: "5432" },
        { localPort: "8080", remoteHost: " web ", remotePort: "80" },
        { localPort: "9", remoteHost: "x", remotePort: "" },
      ]),
    ).toStrictEqual([
      { local_port: 3000, remote_host: "127.0.0.1", remote_port: 3001 },
      { local_port: 8080, remote_host: "web", remote_port: 80 },
    ]);
  });

  it.each([
    ["", "tcp_proxy", 8022],
    ["0", "tcp_proxy", 8022],
    ["x", "proxy_jump", 22],
    ["0", "proxy_jump", 22],
    ["2200", "proxy_jump", 2200],
  ] as const)("gateway port %j for %s is %i", (text, type, port) => {
    expect(gatewayPort(text, type)).toBe(port);
  });
});

const profile: SessionProfile = {
  id: "p1",
  name: "Dev",
  host: "dev.example",
  port: 2222,
  username: "alice",
  auth_type: "password",
  key_path: null,
  credential_stored: true,
  auto_forwards: [{ local_port: 3000, remote_host: "127.0.0.1", remote_port: 3000 }],
  gateway_id: null,
  last_connected: 5,
};
const NOW = 1_700_000_000;
const ids = () => "new-id";
const form = (patch: Partial<ConnectForm>): ConnectForm => ({ ...EMPTY_FORM, ...patch });

describe("connection dialog submit", () => {
  it("without a profile saves nothing even when forward rows were typed", () => {
    const plan = planSubmit(
      form({ host: "h", username: "u", password: "pw", forwards: [{ localPort: "1", remoteHost: "", remotePort: "2" }] }),
      null,
      NOW,
      ids,
    );
    expect(plan).toStrictEqual({
      request: { host: "h", port: 22, username: "u", auth: { type: "password", password: "pw" }, gateway_id: undefined },
      deleteSecret: false,
    });
  });

  it("a blank profile name saves nothing; a named one saves a new profile and its secret", () => {
    expect(planSubmit(form({ host: "h", saveAsProfile: true, profileName: "   " }), null, NOW, ids).profile).toBeUndefined();
    const plan = planSubmit(
      form({
        host: "h",
        port: "2200",
        username: "u",
        authKind: "key_file",
        keyPath: "/k",
        passphrase: "pp",
        saveAsProfile: true,
        profileName: " Box ",
        saveSecret: true,
        gatewayId: "g1",
      }),
      null,
      NOW,
      ids,
    );
    expect(plan.request.auth).toStrictEqual({ type: "key_file", path: "/k", passphrase: "pp" });
    expect(plan.profile).toStrictEqual({
      id: "new-id",
      name: "Box",
      host: "h",
      port: 2200,
      username: "u",
      auth_type: "key_file",
      key_path: "/k",
      credential_stored: true,
      auto_forwards: [],
      gateway_id: "g1",
      last_connected: NOW,
    });
    expect(plan.storeSecret).toStrictEqual({ kind: "passphrase", secret: "pp" });
  });

  it("a key without passphrase sends no passphrase member", () => {
    expect(planSubmit(form({ authKind: "key_file", keyPath: "/k" }), null, NOW, ids).request.auth).toStrictEqual({
      type: "key_file",
      path: "/k",
    });
  });

  it("a prefilled dialog keeps the profile's target and updates forwards, gateway and time", () => {
    const f = { ...formFromProfile(profile), password: "pw", host: "other", gatewayId: "" };
    const plan = planSubmit(f, profile, NOW, ids);
    expect(plan.request.host).toBe("other");
    // A direct connection leaves the gateway out: the back end reads that as none.
    const { gateway_id: _none, ...direct } = profile;
    expect(plan.profile).toStrictEqual({ ...direct, last_connected: NOW });
    // The password typed for another host is not stored under this profile.
    expect(plan.storeSecret).toBeUndefined();
    expect(plan.deleteSecret).toBe(false);
  });

  it.each([
    ["same target", {}, { kind: "password", secret: "pw" }],
    ["other port", { port: "22" }, undefined],
    ["other user", { username: "bob" }, undefined],
  ])("stores the secret under the profile only for its own target: %s", (_n, patch, expected) => {
    const f = { ...formFromProfile(profile), password: "pw", ...patch };
    expect(planSubmit(f, profile, NOW, ids).storeSecret).toStrictEqual(expected);
  });

  it("unticking the save box for a stored secret deletes it", () => {
    const plan = planSubmit({ ...formFromProfile(profile), saveSecret: false }, profile, NOW, ids);
    expect(plan.deleteSecret).toBe(true);
    expect(plan.profile?.credential_stored).toBe(false);
  });

  it("fills the fields from a profile, ports as text, secrets empty", () => {
    expect(formFromProfile({ ...profile, auth_type: "key_file", key_path: "~/.ssh/k", gateway_id: "g" })).toStrictEqual({
      ...EMPTY_FORM,
      host: "dev.example",
      port: "2222",
      username: "alice",
      authKind: "key_file",
      keyPath: "~/.ssh/k",
      gatewayId: "g",
      saveSecret: true,
      forwards: [{ localPort: "3000", remoteHost: "127.0.0.1", remotePort: "3000" }],
    });
  });
});
