// What an incoming peer connection's login packet asks for, as the core hands
// it to the folders to find the torrent it means. The peer wire fills it in.
#pragma once

struct PeerLogin {};
