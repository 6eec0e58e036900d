// The run that the Modbus and LabJack engines share, written once over a kind that supplies the
// device operations and the text and outcome of each failure. Package-private.
//
// A kind K provides:
//   using Op = ...;                                  // the operation record
//   std::string_view Tag() const;                    // the log key
//   bool Skip() const;                               // skipErroredOperations
//   const std::string& Node() const;                 // nodeID
//   base::Duration Delay() const;                    // the pause before each operation and after the last
//   const std::vector<Op>& Operations() const;
//   base::Result<std::unique_ptr<platform::modbus::Client>> Open(const chan::Context&) const;  // with its text
//   bool IsRead(const Op&) const;
//   uint16_t Quantity(const Op&) const;
//   std::optional<std::string> Guard(const Op&, const std::vector<std::string>& features) const;  // refusal text
//   base::Result<double> Read(platform::modbus::Client&, const Op&, uint16_t qty, bool* decode_failed) const;
//   base::Result<base::Bytes> Encode(const Op&, const base::Value&) const;
//   base::Result<base::Bytes> Write(platform::modbus::Client&, const Op&, uint16_t qty, const base::Bytes&) const;
//   size_t MaxEcho() const;                          // 4 or 8: the longest write reply that decodes
//   and the texts ReadFailed, DecodeFailed, WriteExprFailed, EncodeFailed, WriteFailed (with WriteFailureEnds),
//   EchoLength, EchoDecode, ResultExprFailed (with ResultExprDecided), NotFinite.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datacollectors/modbusclient/registers/codecs.h"
#include "rlog/rlog.h"
#include "rulesengine/modbusclient/modbusclient.h"
#include "rulesengine/modbusclient/run_support.h"

namespace vaxo::rulesengine::modbusclient::run {

// The echoed quantity of a write, big-endian in 1, 2, 4 (or, with `max` 8, 8) bytes; nothing for another
// length.
std::optional<base::Result<uint64_t>> DecodeEcho(const base::Bytes& b, size_t max);

template <class K>
base::Result<ResultTable> Execute(const K& k, const chan::Context& ctx, const base::ValueMap& table,
                                  const std::vector<std::string>& features) {
  const chan::Context runCtx = chan::Context::WithCancel(ctx);  // never the background: pauses must wait
  auto opened = k.Open(runCtx);
  if (!opened) {
    rlog::Error(k.Tag(), "{}", opened.error().Text());
    return std::unexpected(opened.error());
  }
  platform::modbus::Client& conn = **opened;
  struct Closer {
    platform::modbus::Client& c;
    ~Closer() { c.Close(); }
  } closer{conn};

  // A failure that the option decides: logged; true when the run ends with it.
  auto ends = [&](const std::string& text) {
    rlog::Error(k.Tag(), "{}", text);
    return !k.Skip();
  };

  base::ValueMap working = table;
  for (const auto& op : k.Operations()) {
    if (auto st = Pause(runCtx, k.Delay()); !st) return std::unexpected(st.error());
    const uint16_t qty = k.Quantity(op);
    if (k.IsRead(op)) {
      if (auto refused = k.Guard(op, features)) {
        if (ends(*refused)) return base::Fail(*refused);
        continue;
      }
      bool decodeFailed = false;
      auto v = k.Read(conn, op, qty, &decodeFailed);
      if (!v) {
        auto text = decodeFailed ? k.DecodeFailed(op, v.error()) : k.ReadFailed(op, v.error());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      working[op.ResultPath] = base::Value(*v);
      continue;
    }

    // A write: the expression's result over the firing's context, else the context's entry.
    base::Value value;
    auto entry = table.find(op.ResultPath);
    if (op.Expr) {
      auto r = op.Expr->Run(table);
      if (!r) {
        auto text = k.WriteExprFailed(op, r.error());
        if (ends(text)) return base::Fail(text);
        continue;
      }
      value = std::move(*r);
    } else if (entry != table.end() && !entry->second.IsNull()) {
      value = entry->second;
    } else {
      rlog::Error(k.Tag(), "failed to execute action while writing register {}: data not available to write",
                  op.ResultPath);
      continue;
    }
    auto bytes = k.Encode(op, value);
    if (!bytes) {
      auto text = k.EncodeFailed(op, bytes.error());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    auto reply = k.Write(conn, op, qty, *bytes);
    if (!reply) {
      auto text = k.WriteFailed(op, reply.error());
      rlog::Error(k.Tag(), "{}", text);
      if (k.WriteFailureEnds()) return base::Fail(text);
      continue;
    }
    auto echo = DecodeEcho(*reply, k.MaxEcho());
    if (!echo || !*echo) {
      auto text = !echo ? k.EchoLength(op, reply->size()) : k.EchoDecode(op, echo->error());
      if (ends(text)) return base::Fail(text);
      continue;
    }
    working[op.ResultPath] = base::Value(entry != table.end() ? ToReal(entry->second) : 0.0);
  }
  if (auto st = Pause(runCtx, k.Delay()); !st) return std::unexpected(st.error());

  // The final pass: each read's value from the working table, which holds the context, the values read
  // and, under each write's path, the context's value as a real.
  ResultTable results;
  if (working.empty()) return results;
  for (const auto& op : k.Operations()) {
    if (!k.IsRead(op)) continue;
    if (FeatureNamesNodeMetric(features, k.Node(), op.ResultPath)) continue;
    double v = 0;
    if (op.Expr) {
      auto r = op.Expr->Run(working);
      if (!r) {
        auto text = k.ResultExprFailed(op, r.error());
        rlog::Error(k.Tag(), "{}", text);
        if (k.ResultExprDecided() && !k.Skip()) return base::Fail(text);
        continue;
      }
      v = ToReal(*r);
    } else if (auto it = working.find(op.ResultPath); it != working.end()) {
      v = ToReal(it->second);
    }
    if (!std::isfinite(v)) {
      auto text = k.NotFinite(op, v);
      if (ends(text)) return base::Fail(text);
      continue;
    }
    if (op.IsPrecision) v = CutPrecision(v, op.Precision);
    results[op.ResultPath] = v;
  }
  return results;
}

}  // namespace vaxo::rulesengine::modbusclient::run
