// Named streams are kept as extended attributes in the "user." namespace,
// the only one this system reads or writes: a stream named like a security,
// trusted or system attribute stays a user attribute, and attributes of those
// namespaces are never listed. The attribute calls (util_posix.h) take and
// list names below "user.". A stream name that already begins with "user."
// (names from systems without namespaces, the stream probe's) is not given
// the prefix a second time, so "com.example.tag" and "user.com.example.tag"
// are one stream, the attribute "user.com.example.tag".
//
// Pure functions: safe on any thread.
#pragma once

#include <string>

// The name below "user." of the stream's attribute.
std::string StreamNameToUserAttribute(const std::string& stream_name);
// The stream name of an attribute listed below "user.": the listed name,
// except that "user.x" (the attribute "user.user.x") keeps its whole name,
// the one stream name that leads back to that attribute.
std::string UserAttributeToStreamName(const std::string& listed_name);
