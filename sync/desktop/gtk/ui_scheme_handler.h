// Serves the "pnsyncui" scheme to the web views of a WebKit context from the
// UI files.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
class HtmlUIStorage;

// The storage outlives the context.
void RegisterUiScheme(WebKitWebContext* context, HtmlUIStorage* storage);
