#pragma once
// The QUIC relay client: start_quic_feed for the shell, quic_session and resolve_quic_url.
#include "quic_client/quic_feed.hpp"
#include "quic_client/quic_url.hpp"
