// The actions the desktop window's page bridge answers itself, before the
// core's action table: the browser's web server answers them for a page it
// serves, and a page in the window has none. "getlog" gives the log's lines;
// "downloadlog" saves the log in the user's download folder (never over a
// file there, never through a link) and answers where.
//
// Threads: the core message thread, as the bridge's other actions.
#pragma once

#include <ctime>
#include <string>

class BencodedDict;
struct GeneralSettings;

// True when the action is one of them (the reply filled); false leaves it to
// the action table. Before the user agreed to the terms (as `general`, the
// general settings of the window's core, records), neither is served.
bool AnswerDesktopBridgeAction(const std::string& action, const BencodedDict& params,
                               BencodedDict& reply, const std::string& downloads_folder, time_t now,
                               const GeneralSettings& general);
