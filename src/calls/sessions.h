// The session table: four fixed slots, each the record of one extraction (session_record.h).
#pragma once

#include "copy/session_record.h"

extern ae_session g_sessions[AE_MAX_SESSIONS];

// The session behind a host's id, or null for a bad id (outside 0..3, or a slot not held).
ae_session *ae_lookup(int32_t id);

inline constexpr const char *AE_BAD_ID_JSON = "{\"error\":\"bad id\"}";
