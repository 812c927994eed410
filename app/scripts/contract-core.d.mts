export interface Contract {
  commands: { name: string; args: { key: string; type: string; required: boolean; shape: unknown }[]; result: unknown }[];
  events: { name: string; payload: unknown }[];
  plugins: { name: string; args: { key: string; required: boolean; shape: unknown }[]; result: unknown }[];
}
export function generate(contract: Contract): string;
