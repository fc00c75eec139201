#pragma once
// transfer: the profile's export and import. The export document is the logged-in user's spaces,
// boards and notes opened, with their attachments; an import applies such a document to the
// logged-in account through the sync path, as if the user made each change.

#include "error/error.h"
#include "profile/export.h"
#include "quilm/fwd.h"

namespace quilm_core::transfer {

// The export document of the logged-in user: the profile's spaces and boards (bodies, keys,
// members and invites left out), every stored note opened, and the attachment of every note
// that has one. What cannot be read is left out and listed in the document's `skipped` with its
// reason (a note without a key found or whose body does not decrypt; an attachment not on this
// device, unreadable or not decrypting), and a warning names the ids; it never fails the export.
// Holds the user database's mutex only to list the notes and the profile's read lock only to
// copy the spaces and boards, never both.
Result<profile::Export> export_profile(const QuilmRef& quilm);
// Applies an export document to the logged-in account through the sync path (see
// transfer/import.cpp). The whole document is checked before anything changes: every space, board
// and note has an id that can be rewritten for this account, and every attachment entry has an id
// and, when it names a note of the document, that note describes an attachment ("file"); otherwise
// BadValue and nothing is done. An attachment entry that names no note of the document is ignored.
Result<profile::ImportResult> import_profile(const QuilmRef& quilm, profile::ImportMode mode,
                                             profile::Export data);

}  // namespace quilm_core::transfer
