#pragma once
// The cryptography's error as the core reports it. The cryptography knows nothing of the core's
// error type; its callers convert here, the lowest of them that does.

#include "crypto/error.h"
#include "error/error.h"

namespace quilm_core::crypto::error {

// QError::Crypto ("crypto_error"), carrying the error with its own texts. Declared beside the
// error type, where QTRY finds it.
QError to_qerror(CryptoError e);

}  // namespace quilm_core::crypto::error
