// Hides secrets in a JSON text before it goes into a log: the string values
// of the fields "secret", "folder" and "password" become "[secret]",
// "[folder]" and "[password]". The text is changed in place; anything that
// is no such field (or not valid JSON) is left as it is.
//
// Threads: any.
#pragma once

#include <string>

void MaskSecretsInJson(std::string* text);
