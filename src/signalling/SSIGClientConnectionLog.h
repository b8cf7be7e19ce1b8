// The record macro of the client leg's implementation files: every record
// carries the client's endpoint and the session's log id (zero until its
// HELLO is admitted).
//
// Threads: macros; no locks (the log id accessor takes the leg's mutex).
#pragma once

#include "Log.h"

namespace vexa {

namespace trivial = boost::log::trivial;

#define LEG_LOG(leg, sev)                                                                \
    BOOST_LOG_SEV((leg)->m_log, trivial::sev)                                            \
        << boost::log::add_value(log_attr::ClientEndPoint, (leg)->m_client_endpoint)     \
        << VEXA_LOG_SESSION_LOG_ID((leg)->log_id())
#define CLIENT_LOG(sev) LEG_LOG(this, sev)

}  // namespace vexa
