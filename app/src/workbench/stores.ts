// The main window's stores, made together because they follow one another: the
// tabs and the terminal views follow the sessions, the transfers the active tab.
import { useEffect, useState } from "react";
import { writeSession } from "../lib/ipc";
import { TransferStore } from "../files/transfers";
import { SessionsStore } from "../sessions/store";
import { message } from "../shell/platform";
import { activeTab, tabSessionId } from "../tabs/model";
import { TabsStore } from "../tabs/store";
import { pasteTargetFor } from "../terminal/pasteTargets";
import { DROP_REFUSED, dropLine } from "../terminal/quoting";
import { TerminalSettingsStore } from "../terminal/settings";
import { TerminalViewsStore } from "../terminal/views";
import { DialogsStore } from "./dialogs";
import { WorkbenchLayoutStore } from "./state";

export const pageStorage = (): Storage | undefined => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
};

export function createWorkbenchStores(storage = pageStorage()) {
  const sessions = new SessionsStore();
  const transfers = new TransferStore({
    // An uploaded file's path, quoted, at its own session's prompt.
    typePath: (sessionId, remotePath) => {
      const line = dropLine([remotePath]);
      if (!line.ok) {
        sessions.notify("warning", DROP_REFUSED + JSON.stringify(remotePath));
        return;
      }
      const paste = pasteTargetFor(sessionId);
      if (paste) paste(line.text + " ");
      else writeSession(sessionId, line.text + " ").catch(() => {});
    },
  });
  const tabs = new TabsStore(sessions, storage, message);
  const views = new TerminalViewsStore(sessions);
  let unfollow = () => {};
  return {
    settings: new TerminalSettingsStore(),
    layout: new WorkbenchLayoutStore(storage),
    dialogs: new DialogsStore(),
    sessions,
    tabs,
    views,
    transfers,
    // The followers first, so they see the sessions' first listing.
    start() {
      tabs.start();
      views.start();
      unfollow();
      // The session of the tab in front, a file viewer's as well as a terminal's: an
      // upload from the explorer beside a file of the session types its path at that
      // session's prompt, behind the viewer.
      const follow = () => transfers.setActiveSession(tabSessionId(activeTab(tabs.get().list)));
      unfollow = tabs.subscribe(follow);
      follow();
      void sessions.start();
      transfers.start();
    },
    stop() {
      transfers.stop();
      sessions.stop();
      unfollow();
      views.stop();
      tabs.stop();
    },
  };
}

export type WorkbenchStores = ReturnType<typeof createWorkbenchStores>;

// One set of stores for the page's lifetime, started while it is shown.
export function useWorkbenchStores(): WorkbenchStores {
  const [stores] = useState(() => createWorkbenchStores());
  useEffect(() => {
    stores.start();
    return () => stores.stop();
  }, [stores]);
  return stores;
}
