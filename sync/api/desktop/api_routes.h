// The local API's version-2 route table: registered at core start and
// destroyed at shutdown, both under the network lock. The routes arrive with
// the API.
#pragma once

inline void RegisterApiV2Routes() {}
inline void DestroyApiV2Routes() {}
