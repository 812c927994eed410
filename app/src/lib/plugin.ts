// The page's platform calls ("plugin:<family>|<command>") to the desktop shell, their
// arguments and answers typed as the shell describes them (contract.gen.ts).
import { invoke } from "./bridge";
import type { PluginArgs, PluginName, PluginResults } from "./contract.gen";

// A call that answers null answers nothing.
export type PluginAnswer<K extends PluginName> = PluginResults[K] extends null ? void : PluginResults[K];

export function callPlugin<K extends PluginName>(
  name: K,
  ...args: Record<string, never> extends PluginArgs[K] ? [args?: PluginArgs[K]] : [args: PluginArgs[K]]
): Promise<PluginAnswer<K>> {
  return invoke<PluginAnswer<K>>(name, (args[0] ?? {}) as Record<string, unknown>);
}
