// Recovering administration: the way back for an operator who holds an
// unseal key when no administrator can sign in any more (the last one was
// disabled, lost its binding, or its credentials were revoked or lost).
// Opening the vault with the unseal key is the proof of authority, so this
// runs as system work of the envelope, without a permission check, and is
// audited as "operator", like the other operations on the storage itself;
// a failure is rolled back and audited on its own. It needs no server.
#pragma once

#include <string_view>

#include "common/error.h"
#include "vault/core/access.h"

namespace cv::vault {

namespace core {
class Envelope;
class Store;
}  // namespace core

class Recovery {
 public:
  Recovery(core::Envelope& envelope, core::Store& store) : envelope_(envelope), store_(store) {}
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Makes sure the identity (created as a user when absent) is enabled and
  // permanently bound to "admin", and gives it a new credential with the
  // first administrator's settings.
  Result<Credential> RecoverAdmin(std::string_view identity);

 private:
  core::Envelope& envelope_;
  core::Store& store_;
};

}  // namespace cv::vault
