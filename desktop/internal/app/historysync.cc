// History sync between devices. A device that holds a channel's archive cuts its shareable
// history into chunks of 50 messages, seals each for the one requesting device and leaves them
// with the server; the requesting device opens them, archives what it does not hold yet and
// acknowledges the chunks it took. The requests and answers show in the channel as notices.
#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "client/chatapi/client.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "client/store/keystore.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/sync_session.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

// Checked only before a page is read, so the result can run past it: with 1999 messages collected
// another page is still read, and 50 shareable ones make 2049. Controls and withdrawn messages do
// not count towards it.
constexpr size_t kCollectLimit = 2000;
constexpr int kPageSize = 50;
// Counts messages only; their reactions travel in the same chunk on top of that.
constexpr size_t kChunkSize = 50;
// How many of a channel's latest messages bundleSender looks through for the delivery notice. An
// older notice is not found, and the import then relies on the sender named in the fetched bundle.
constexpr int kNoticeSearch = 200;
// Followed by the row ID of an imported message. AcceptHistorySync writes markers under this
// prefix and sharedBy reads them, so changing it would cut off the markers already stored.
constexpr std::string_view kSharedByMarker = "history.shared_by.";

using Kind = payload::Control::Kind;

// The channel's shareable history, oldest first: every archived message that is not a control
// and that its author has not withdrawn. Pages never split a millisecond (History::Recent), so
// messages that share one are all read.
Result<std::vector<payload::ArchivedMessage>> CollectHistory(const Context& ctx, store::DB& db,
                                                             std::string_view channel_id) {
  store::History history = db.Messages();
  std::vector<payload::ArchivedMessage> out;
  std::optional<TimePoint> before;
  while (out.size() < kCollectLimit) {
    auto page = history.Recent(ctx, channel_id, before, kPageSize);
    if (!page) return std::move(page).error();
    if (page->empty()) break;
    std::vector<std::string> ids;
    for (const auto& m : *page) {
      if (!m.ClientMsgID.empty()) ids.push_back(m.ClientMsgID);
    }
    // Withdrawals are looked up once per page, for the ids just gathered, rather than once per
    // message.
    auto withdrawn = history.DeletedBy(ctx, channel_id, ids);
    if (!withdrawn) return std::move(withdrawn).error();
    // A page runs oldest first but the pages run newest first, so each is walked backwards to keep
    // the whole list newest first. Pages 51..100 and then 1..50 give 100..1, which the final
    // reverse turns into 1..100.
    for (auto it = page->rbegin(); it != page->rend(); ++it) {
      payload::Content c = payload::Decode(it->Body);
      if (c.Control) continue;
      std::string cid = c.ClientMsgID.empty() ? it->ClientMsgID : c.ClientMsgID;
      // A withdrawal counts only when the message's own author made it; the same client id
      // withdrawn by somebody else leaves the message in.
      if (auto w = withdrawn->find(cid);
          w != withdrawn->end() && w->second.count(it->Author.UserID)) {
        continue;  // a withdrawn message is not shared as a blank one
      }
      out.push_back(payload::ArchivedMessage{.author_user_id = it->Author.UserID,
                                             .sent_at_unix_ms = UnixMillis(it->SentAt),
                                             .body = it->Body});
    }
    // A short page means the archive has nothing older, which saves a last empty read.
    if (page->size() < static_cast<size_t>(kPageSize)) break;
    // The front is the oldest message of this page, so the next page continues from there further
    // into the past.
    before = page->front().SentAt;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The reactions on those messages, under their client ids, in the messages' order.
Result<std::vector<payload::ArchivedReaction>> ReactionsFor(
    const Context& ctx, store::DB& db, std::string_view channel_id,
    const std::vector<payload::ArchivedMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) {
    // The archived form has no field for the client id, so it is read from the body again.
    // Messages without one cannot be matched to reactions and are left out here.
    std::string id = payload::Decode(m.body).ClientMsgID;
    if (!id.empty()) ids.push_back(std::move(id));
  }
  std::vector<payload::ArchivedReaction> out;
  if (ids.empty()) return out;
  auto reactions = db.Messages().Reactions(ctx, channel_id, ids);
  if (!reactions) return std::move(reactions).error();
  // Walking the ids instead of the result map is what keeps the reactions in message order.
  for (const auto& id : ids) {
    auto it = reactions->find(id);
    if (it == reactions->end()) continue;
    for (const auto& r : it->second) {
      out.push_back(
          payload::ArchivedReaction{.message_id = id, .user_id = r.UserID, .emoji = r.Emoji});
    }
  }
  return out;
}

Result<Bytes> MarshalHistoryBundle(std::vector<payload::ArchivedMessage> messages,
                                   std::vector<payload::ArchivedReaction> reactions) {
  auto bytes = payload::EncodeHistoryBundle(
      payload::HistoryBundle{.messages = std::move(messages), .reactions = std::move(reactions)});
  if (!bytes) return Wrap(bytes.error(), "app: encode history bundle: %w");
  return bytes;
}

}  // namespace

// Gathers what sealing and opening need, or fails with ErrNotSignedIn if any part is missing. The
// connection, database and account are copied under one hold of mu_, so callers can work on them
// afterwards without keeping the lock.
Result<Client::SyncSession> Client::syncSession() {
  SyncSession s;
  s.msg = Messaging();
  std::lock_guard lock(mu_);
  if (!s.msg || !db_ || !acct_ || !api_) return ErrNotSignedIn();
  s.api = api_;
  s.db = db_;
  s.self = crypto::Address{acct_->UserID, acct_->DeviceID};
  return s;
}

// Collects, splits and seals the history for one device. Any failure drops the whole result, so a
// caller never gets part of the chunks. An empty history gives an empty list and a total of 0.
// Passing null for identity skips the identity check.
Result<std::vector<chatapi::HistoryChunk>> Client::sealHistory(
    const Context& ctx, const SyncSession& s, std::string_view channel_id,
    const crypto::Address& to, const Bytes* identity, int64_t* total) {
  auto messages = CollectHistory(ctx, *s.db, channel_id);
  if (!messages) return std::move(messages).error();
  std::vector<chatapi::HistoryChunk> chunks;
  *total = static_cast<int64_t>(messages->size());
  // With 120 messages this makes chunks 0, 1 and 2 holding 50, 50 and 20, and total is 120.
  for (size_t start = 0; start < messages->size(); start += kChunkSize) {
    size_t end = std::min(messages->size(), start + kChunkSize);
    std::vector<payload::ArchivedMessage> part(messages->begin() + static_cast<ptrdiff_t>(start),
                                               messages->begin() + static_cast<ptrdiff_t>(end));
    // Reactions go with the messages they belong to, so each chunk can be imported by itself, in
    // its own transaction.
    auto reactions = ReactionsFor(ctx, *s.db, channel_id, part);
    if (!reactions) return std::move(reactions).error();
    auto bytes = MarshalHistoryBundle(std::move(part), std::move(*reactions));
    if (!bytes) return std::move(bytes).error();
    auto sealed = s.msg->SealFor(ctx, to, *bytes);
    if (!sealed) return std::move(sealed).error();
    // Checked once, on the first chunk, after sealing and before anything is added to the list. On
    // a mismatch the sealed chunk is discarded and nothing is handed back for delivery.
    if (identity && chunks.empty()) {
      // History goes to a linked device only over a session with the identity it attested.
      auto known = s.db->Keys().GetIdentity(ctx, to);
      if (!known) return std::move(known).error();
      if (*known != *identity) {
        return Error(
            Sprintf("app: device %s does not hold the identity its link attested", to.String()));
      }
    }
    // Seq is the chunk's index from 0, and the number the receiver acknowledges it by. The count
    // comes from the bounds because part has been moved away by now.
    chunks.push_back(chatapi::HistoryChunk{.Seq = static_cast<int32_t>(chunks.size()),
                                           .SignalType = static_cast<int16_t>(sealed->Type),
                                           .Ciphertext = std::move(sealed->Ciphertext),
                                           .MessageCount = static_cast<int32_t>(end - start)});
  }
  return chunks;
}

Result<shell::Message> Client::RequestHistorySync(const Context& ctx,
                                                  std::string_view channel_id_in) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  std::string channel_id(text::TrimSpace(channel_id_in));
  if (channel_id.empty()) return Error("app: a channel is required");
  // The server call comes first because it yields the request id that the notice carries. If
  // sending the notice then fails, the caller gets an error although the server already has the
  // request.
  auto request = s->api->RequestHistorySync(ctx, channel_id, "", 0);
  if (!request) return std::move(request).error();
  return sendControlMessage(
      ctx, channel_id,
      payload::Control{.kind = Kind::KIND_HISTORY_SYNC_REQUESTED, .request_id = *request});
}

Result<shell::Message> Client::OfferHistorySync(const Context& ctx, std::string_view channel_in,
                                                std::string_view request_in) {
  auto s = syncSession();
  if (!s) return std::move(s).error();
  std::string channel_id(text::TrimSpace(channel_in));
  std::string request_id(text::TrimSpace(request_in));
  if (channel_id.empty() || request_id.empty()) {
    return Error("app: a channel and a request are required");
  }
  // The requester's address is taken from the server's list of open requests, so the caller
  // supplies only the request id and cannot choose which device the history is sealed for.
  auto open = s->api->ListHistorySyncRequests(ctx, channel_id);
  if (!open) return std::move(open).error();
  auto it = std::find_if(open->begin(), open->end(), [&](const chatapi::HistorySyncRequest& r) {
    return r.RequestID == request_id;
  });
  if (it == open->end()) return uierr::New("That request has already been answered.");
  crypto::Address to{it->RequesterUserID, it->RequesterDeviceID};
  if (to == s->self) return uierr::New("That is this device's own request.");
  int64_t total = 0;
  auto chunks = sealHistory(ctx, *s, channel_id, to, nullptr, &total);
  if (!chunks) return std::move(chunks).error();
  // With nothing to share the request is turned down, so it is closed and the requester sees an
  // answer instead of an empty delivery.
  if (chunks->empty()) {
    if (auto r = s->api->RejectHistorySync(ctx, channel_id, request_id); !r) {
      return std::move(r).error();
    }
    return sendControlMessage(
        ctx, channel_id,
        payload::Control{.kind = Kind::KIND_HISTORY_SYNC_DECLINED, .request_id = request_id});
  }
  // The chunks are handed over before the notice is sent, so whoever acts on the notice can find
  // them. If this fails no notice goes out.
  if (auto r = s->api->ApproveHistorySync(ctx, channel_id, request_id, *chunks); !r) {
    return std::move(r).error();
  }
  // This notice does more than inform: bundleSender takes its author as the device that sealed the
  // chunks.
  return sendControlMessage(ctx, channel_id,
                            payload::Control{.kind = Kind::KIND_HISTORY_SYNC_DELIVERED,
                                             .request_id = request_id,
                                             .message_count = static_cast<uint32_t>(total)});
}

Result<shell::Message> Client::DeclineHistorySync(const Context& ctx, std::string_view channel_id,
                                                  std::string_view request_id) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  // The notice follows only once the server has accepted the rejection, so the channel does not
  // show a refusal that did not take effect.
  if (auto r = s->api->RejectHistorySync(ctx, channel_id, request_id); !r) {
    return std::move(r).error();
  }
  return sendControlMessage(ctx, channel_id,
                            payload::Control{.kind = Kind::KIND_HISTORY_SYNC_DECLINED,
                                             .request_id = std::string(request_id)});
}

// Finds which device sealed a request's chunks: the author of the delivery notice carrying that
// request id. Opening a chunk needs the exact user and device, which the notice's author gives.
Result<crypto::Address> Client::bundleSender(const Context& ctx, std::string_view channel_id,
                                             std::string_view request_id) {
  std::shared_ptr<store::DB> db;
  {
    // Held only long enough to copy the pointer; the shared ownership keeps the database alive
    // during the search.
    std::lock_guard lock(mu_);
    if (!db_ || !acct_) return ErrNotSignedIn();
    db = db_;
  }
  auto recent = db->Messages().Recent(ctx, channel_id, std::nullopt, kNoticeSearch);
  if (!recent) return std::move(recent).error();
  // Searched from the newest back, so the latest notice wins if several carry the same request id.
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    payload::Content c = payload::Decode(it->Body);
    if (c.Control && c.Control->kind == Kind::KIND_HISTORY_SYNC_DELIVERED &&
        c.Control->request_id == request_id) {
      return it->Author;
    }
  }
  return uierr::New("That history is no longer available.");
}

// Fetches, opens and stores the chunks one by one, each in its own transaction. The result can
// hold both a count and an error: if the third of three chunks fails, the first two stay stored
// and are acknowledged, added covers them, and err tells why the third was not taken.
Imported Client::AcceptHistorySync(const Context& ctx, std::string_view channel_id_in,
                                   std::string_view request_id_in) {
  auto s = syncSession();
  if (!s) return {0, std::move(s).error()};
  std::string channel_id(channel_id_in);
  std::string request_id(request_id_in);
  // One import at a time: a second caller fetches only after the first acknowledged its chunks,
  // and finds the messages it imported anyway.
  std::lock_guard importing(import_mu_);
  auto bundle = s->api->FetchHistorySyncBundle(ctx, channel_id, request_id);
  if (!bundle) return {0, std::move(bundle).error()};
  auto sender = bundleSender(ctx, channel_id, request_id);
  if (!sender) {
    // The notice's author is preferred; the bundle's own sender is used only when no notice was
    // found, and only if it names both a user and a nonzero device.
    if (bundle->From.UserID.empty() || bundle->From.DeviceID == 0) {
      return {0, std::move(sender).error()};
    }
    sender = bundle->From;
  }
  if (bundle->Chunks.empty()) return {0, Ok()};

  Imported out;
  std::vector<int32_t> done;
  std::vector<std::string> added_rows;
  for (const auto& chunk : bundle->Chunks) {
    auto plain = s->msg->OpenFrom(
        ctx, *sender,
        crypto::Message{.Type = static_cast<crypto::CiphertextType>(chunk.SignalType),
                        .Ciphertext = chunk.Ciphertext});
    // Must be tested before the general failure below, which would end the import at a chunk that
    // was already taken.
    if (!plain && Is(plain.error(), crypto::ErrDuplicateMessage)) {
      // Opened by an earlier import whose acknowledgement was lost: taken already.
      done.push_back(chunk.Seq);
      continue;
    }
    // Leaves the loop instead of returning, so the chunks stored before this one still get their
    // markers and their acknowledgement.
    if (!plain) {
      out.err = std::move(plain).error();
      break;
    }
    auto decoded = payload::DecodeHistoryBundle(*plain);
    if (!decoded) {
      out.err = Wrap(decoded.error(), "app: decode history bundle: %w");
      break;
    }
    // Kept per chunk and merged into the totals only after the transaction succeeds, so a chunk
    // that fails halfway adds neither to the count nor to the markers.
    int64_t added = 0;
    std::vector<std::string> rows;
    TimePoint now = ctx.clock().Now();
    // The imported history is not this device's own traffic: it goes in without backup frames.
    auto stored = s->db->InTx(ctx, [&](store::Tx& tx) -> Result<> {
      store::History history = tx.RestoredMessages();
      for (const auto& m : decoded->messages) {
        std::string cid = payload::Decode(m.body).ClientMsgID;
        // A message is already held only if client id and author both match. One without a client
        // id cannot be compared and goes straight to Append.
        if (!cid.empty()) {
          auto held = history.ByClientIDIn(ctx, channel_id, cid, m.author_user_id);
          if (!held) return std::move(held).error();
          if (*held) continue;
        }
        // The row gets a fresh local ID, which the provenance marker later refers to. The device
        // is 0 because the archived form carries only the author's user ID.
        store::StoredMessage row{.ID = Uuid::New().String(),
                                 .ChannelID = channel_id,
                                 .Author = crypto::Address{m.author_user_id, 0},
                                 .Body = m.body,
                                 .SentAt = FromUnixMillis(m.sent_at_unix_ms),
                                 .ClientMsgID = cid};
        auto inserted = history.Append(ctx, row);
        if (!inserted) return std::move(inserted).error();
        if (*inserted) {
          ++added;
          rows.push_back(row.ID);
        }
      }
      // Applied after the messages and for the whole chunk, so messages already held gain
      // reactions too. The chunk carries no reaction times, so the import time is used.
      for (const auto& r : decoded->reactions) {
        VOSTREL_RETURN_IF_ERROR(history.React(ctx,
                                              store::Reaction{.MessageClientID = r.message_id,
                                                              .UserID = r.user_id,
                                                              .Emoji = r.emoji,
                                                              .ChannelID = channel_id},
                                              true, now));
      }
      return Ok();
    });
    if (!stored) {
      out.err = std::move(stored).error();
      break;
    }
    out.added += added;
    added_rows.insert(added_rows.end(), rows.begin(), rows.end());
    // Reached only once the chunk is stored; acknowledging earlier could lose a chunk whose
    // transaction failed.
    done.push_back(chunk.Seq);
  }
  // Who shared each imported message; kept even when the caller gives up meanwhile.
  Context keep = WithoutCancel(ctx);
  for (const auto& row : added_rows) {
    std::string name = std::string(kSharedByMarker) + row;
    // A marker that cannot be written is only logged: the message stays imported, without a record
    // of who shared it.
    if (auto r = s->db->SetMarker(keep, name, sender->String()); !r) {
      debuglog::Printf("history sync: provenance of row=%s not kept: %v", row, r.error());
    }
  }
  if (!done.empty()) {
    // A failed acknowledgement does not fail the import, since the messages are stored and a later
    // run recognises these chunks as duplicates.
    if (auto r = s->api->AckHistorySyncBundle(ctx, channel_id, request_id, done); !r) {
      debuglog::Printf("history sync: ack failed for channel=%s: %v", channel_id, r.error());
    }
  }
  return out;
}

// Gives the address, as text, of the device whose bundle brought in this row, as AcceptHistorySync
// recorded it.
Result<std::string> Client::sharedBy(const Context& ctx, std::string_view row_id) {
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    if (!db_) return ErrNotSignedIn();
    db = db_;
  }
  return db->Marker(ctx, std::string(kSharedByMarker) + std::string(row_id));
}

}  // namespace vostrel::app
