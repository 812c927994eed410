#pragma once
// Test control of the desktop program: JSON lines on stdin, answers on stdout (logs go
// to stderr).
//
//   {"id":1,"op":"eval","window":"main","js":"<async function body>"}
//                                   -> {"id":1,"ok":true,"value":<the returned JSON>}
//   {"id":2,"op":"windows"}         -> [{"label","visible","width","height","uri","loading","background",…}]
//                                      ("first_background": a start-up window's background
//                                      as it was made, before its page could run)
//   {"id":11,"op":"start","window":"main","js":"<async function body>"}
//                                   -> {"id":11,"ok":true,"value":null} once the page holds
//                                      the function; it runs after the answer is out, for
//                                      actions that close, reload or navigate their document
//   {"id":3,"op":"close","window":"main"}     the window's normal close
//   {"id":4,"op":"menu","item":"open_settings"} activates a custom menu item
//   {"id":5,"op":"key","window":"main","key":"b","modifiers":["control"]}
//                                   a key press and release through the window
//   {"id":6,"op":"snapshot","window":"main","path":"/…/x.png"}
//   {"id":10,"op":"resize","window":"main","width":1200,"height":800}  through the window manager
//   {"id":7,"op":"quit"}
//   {"id":8,"op":"dialogs"}         -> the open dialogs: kind, title, text, buttons, filters
//                                      (with "probe_filter" and "paths": which paths that
//                                      filter shows)
//   {"id":12,"op":"resources","window":"main"}
//                                   -> a start-up window's resource loads in their order:
//                                      [{"uri","state":"loading"|"finished"|"failed","error"}]
//   {"id":9,"op":"dialog_press","button":"종료","file":"/…"} answers the open dialog
//                                   through its button (a file chosen first); without a
//                                   button it is closed
//
// Probe commands for pages: probe_emit {event, count, window?} emits `count` events with
// payload {"seq": i} from a command task.
#include "main/run.hpp"

namespace quorvel::app::shell::probe {

// The run options of the probe: control pipe on stdin/stdout, probe commands, and
// `--fail-context`, which makes the application context fail.
RunOptions options(int argc, char** argv);

}  // namespace quorvel::app::shell::probe
