// The update transaction's records as read from its state folder: the
// journal, the tray's acknowledgement and the failed build. The first byte
// picks the record. A record that reads is written back compactly, and
// those bytes read to a record written the same way; a journal that reads
// keeps the journal's rules.
#include <string>

#include "fuzz/replay.h"
#include "update-transaction/records.h"

namespace {

using namespace parvel::update_transaction;

void ReadJournal(std::string_view input) {
  auto journal = DecodeJournal(input);
  if (!journal) return;
  PARVEL_FUZZ_CHECK(CheckJournal(*journal).has_value());
  const std::string written = EncodeJournal(*journal);
  auto again = DecodeJournal(written);
  PARVEL_FUZZ_CHECK(again.has_value() && EncodeJournal(*again) == written);
}

void ReadTrayReady(std::string_view input) {
  auto ready = DecodeTrayReady(input);
  if (!ready) return;
  const std::string written = EncodeTrayReady(*ready);
  auto again = DecodeTrayReady(written);
  PARVEL_FUZZ_CHECK(again.has_value() && EncodeTrayReady(*again) == written);
}

void ReadFailedBuild(std::string_view input) {
  auto identity = DecodeFailedBuild(input);
  if (!identity) return;
  const std::string written = EncodeFailedBuild(*identity);
  auto again = DecodeFailedBuild(written);
  PARVEL_FUZZ_CHECK(again.has_value() && *again == *identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr parvel::fuzz::Reader kReaders[] = {ReadJournal, ReadTrayReady, ReadFailedBuild};
  parvel::fuzz::RunPicked(data, size, kReaders);
  return 0;
}
