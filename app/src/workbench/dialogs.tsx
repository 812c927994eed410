// Which of the workbench's dialogs are open. Each dialog reads its own flag
// through <Shown>, so opening one renders that dialog and not the whole page.
import type { ReactNode } from "react";
import type { SessionProfile } from "../lib/ipc";
import { Store, merged, useStore } from "../lib/store";

export type DialogId = "palette" | "connect" | "profiles" | "localProfiles" | "about" | "update" | "download" | "screenshot";

export interface DialogsState {
  shown: Readonly<Record<DialogId, boolean>>;
  // The saved profile the connection dialog opens with, if any.
  prefill: SessionProfile | null;
}

const NONE_SHOWN: Record<DialogId, boolean> = {
  palette: false,
  connect: false,
  profiles: false,
  localProfiles: false,
  about: false,
  update: false,
  download: false,
  screenshot: false,
};

export class DialogsStore extends Store<DialogsState> {
  constructor() {
    super({ shown: NONE_SHOWN, prefill: null });
  }

  setShown = (id: DialogId, open: boolean) => this.set(merged(this.get(), { shown: merged(this.get().shown, { [id]: open }) }));
  show = (id: DialogId) => this.setShown(id, true);
  hide = (id: DialogId) => this.setShown(id, false);
  toggle = (id: DialogId) => this.setShown(id, !this.get().shown[id]);

  openConnect = (prefill: SessionProfile | null) => {
    this.set(merged(this.get(), { prefill }));
    this.show("connect");
  };
}

export function Shown({
  dialogs,
  id,
  children,
}: {
  dialogs: DialogsStore;
  id: DialogId;
  children: (open: boolean, close: () => void, prefill: SessionProfile | null) => ReactNode;
}) {
  const open = useStore(dialogs, (s) => s.shown[id]);
  const prefill = useStore(dialogs, (s) => s.prefill);
  return children(open, () => dialogs.hide(id), prefill);
}
