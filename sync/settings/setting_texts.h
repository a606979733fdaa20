// Global settings as text: checking and storing a text, the management
// server's bulk apply and the export of settings into a dictionary. The value
// and default texts themselves come from global_settings.h; the push of the
// settings into the network layer is ApplySettings (sync/net/apply_settings.h).
//
// Threads: any thread. Stores into the web UI and proxy tables take the
// network lock. None of these save the settings file: callers call
// SaveSettings.
#pragma once

#include <cstdint>
#include <string>

#include "sync/settings/global_settings.h"

class BencodedDict;

// Bool settings: "true" for "true" (any case) or "1", "false" for "false"
// (any case) or "0"; any other text is returned unchanged, so that storing it
// is refused. Every other kind: the text unchanged.
std::string NormalizeSettingText(uint32_t id, const std::string& text);

// A SettingCheck: 0 accepted, 1 malformed, 2 out of range, 3 not allowed in a
// restricted change, 4 not settable from text (byte values, unknown ids).
// Numbers are whole texts in the system's integer form (decimal, "0x" hex,
// leading "0" octal); Int32 must fit 32 signed bits, Int8 0..255.
int ValidateSettingText(uint32_t id, const std::string& text, bool restricted);

// Stores the text when the entry's own check and the rules of its kind accept
// it; false (value unchanged) otherwise. A setting with a text store (the
// web UI password, which keeps only a salt and a digest) goes through it.
bool SetSettingFromText(uint32_t id, const std::string& text);

// Applies a management dictionary of key to value (strings and integers) and
// resets every other Advanced or Managed setting that is not read-only to its
// default. *changed tells whether a named setting changed. True when every key
// was known and every value could be stored. Secret values are never logged.
bool ApplyManagedSettings(const BencodedDict& settings, bool* changed, bool force);

// Writes the settings whose flags share a bit with the mask (all with mask 0)
// in their stored form; passwords and their digests are never exported.
void WriteSettingsToDict(BencodedDict& dict, uint32_t mask);
