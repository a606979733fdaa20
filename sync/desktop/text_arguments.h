// Puts texts in place of a format's "%s", "%d", "%u", "%lu" and "%@", in
// order; "%%" stays as it is. Formats of the front end may come from a
// language file, so they are never handed to printf: a translation with other
// conversions than its English text cannot make a caller's arguments be read
// as something else.
#pragma once

#include <string>
#include <vector>

std::string FillTextArguments(const std::string& format, const std::vector<std::string>& arguments);
