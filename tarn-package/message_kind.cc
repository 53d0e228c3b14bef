// identify_message: the root struct of a message read through the Cap'n
// Proto library's untyped readers, which check every pointer against the
// message; whatever they throw means Unknown.
#include "message_kind.h"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "application.capnp.h"
#include "conversion.h"
#include "message_shape.h"
#include "profile.capnp.h"
#include "profile_report.h"

namespace tarn_package {
namespace detail {
namespace {

constexpr std::size_t word_bytes = sizeof(capnp::word);

// One or two data words, at most one pointer, a version the report reader
// knows, and tiles (if any) no larger than the schema's tile_profile.
bool has_report_shape(capnp::AnyStruct::Reader root) {
  const std::size_t data_bytes = root.getDataSection().size();
  auto pointers = root.getPointerSection();
  if (data_bytes < word_bytes || data_bytes > 2 * word_bytes || pointers.size() > 1) return false;
  const std::uint32_t version = root.as<profile_schema::Profile>().getSchemaVersion();
  if (version < 1 || version > profile_schema_version) return false;
  if (pointers.size() == 0 || pointers[0].isNull()) return true;
  // A report writer makes every struct list a composite one; a text or a
  // list of numbers would also read as a list of structs, so look first.
  if (pointers[0].getPointerType() != capnp::PointerType::LIST) return false;
  auto list = pointers[0].getAs<capnp::AnyList>();
  if (list.getElementSize() != capnp::ElementSize::INLINE_COMPOSITE) return false;
  auto tiles = list.as<capnp::List<capnp::AnyStruct>>();
  if (tiles.size() == 0) return true;
  return tiles[0].getDataSection().size() <= word_bytes && tiles[0].getPointerSection().size() <= 1;
}

}  // namespace

bool holds_package_header(capnp::AnyStruct::Reader root) {
  if (root.getPointerSection().size() < 2) return false;  // no target
  auto application = root.as<schema::Application>();
  return application.getSchemaVersion() == package_schema_version &&
         text_view(application.getTarget()) == package_target &&
         application.getTileMemoryBase() == tile_memory_start && application.getTileMemorySize() == tile_memory_size;
}

MessageKind identify_bytes(const MessageBytes& bytes) {
  if (!check_framing(bytes)) return MessageKind::Unknown;
  try {
    capnp::FlatArrayMessageReader message(bytes.words(), reader_options(bytes.words().size()));
    auto root = message.getRoot<capnp::AnyStruct>();
    if (holds_package_header(root)) return MessageKind::ApplicationPackage;
    if (has_report_shape(root)) return MessageKind::ProfileReport;
  } catch (...) {
    // A malformed message is neither.
  }
  return MessageKind::Unknown;
}

}  // namespace detail

MessageKind identify_message(std::span<const std::uint8_t> bytes) {
  return detail::identify_bytes(detail::MessageBytes::from_span(bytes));
}

std::string_view describe(MessageKind kind) {
  switch (kind) {
    case MessageKind::ApplicationPackage: return "an application package";
    case MessageKind::ProfileReport: return "a profile report";
    case MessageKind::Unknown: break;
  }
  return "an unknown message";
}

}  // namespace tarn_package
