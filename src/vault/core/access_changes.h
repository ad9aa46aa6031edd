// Which statements change what an existing token authenticates as, and the
// access stamp that tells every server sharing a PostgreSQL store about such
// a change (core/access.h: the token cache).
#pragma once

#include <string_view>

#include "common/error.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

// Whether a statement may change what an existing token authenticates as: a
// write to identities, credentials, tokens, bindings or roles, except adding
// a token and recording a credential's last use (which change no existing
// session). Statements it cannot read are taken to change it.
bool changesAuthentication(std::string_view sql);
// Writes a new access stamp in `tx` (on PostgreSQL; nothing on SQLite, where
// one process holds the store): the token caches of every server sharing the
// store read it with each request.
Result<void> stampAuthenticationChange(db::Executor& tx);

}  // namespace cv::vault
