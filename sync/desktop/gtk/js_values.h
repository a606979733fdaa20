// Script values of the page's engine copied to and from `PageValue`, on the
// main thread. A copy is bounded: a message deeper, larger or with more
// values than the script bridge takes is refused whole.
#pragma once

#include <jsc/jsc.h>

#include <string>

#include "sync/desktop/dispatch_objects.h"

bool JsToPageValue(JSCValue* value, PageValue* out, std::string* refusal);
// A new reference.
JSCValue* PageValueToJs(JSCContext* context, const PageValue& value);
