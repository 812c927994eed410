// What the page reads of its platform once, at load.
import { bridge } from "../lib/bridge";

const os = bridge()?.os ?? "linux";
const label = bridge()?.label ?? "main";

export function platformOs(): string {
  return os;
}

export function windowLabel(): string {
  return label;
}
