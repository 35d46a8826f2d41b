/*
 * Describes the six native JSON records, each as one table of keys and member pointers, and leaves
 * the reading and writing itself to the json library. The json_record overloads are the shared
 * source of field names and order for the object form, the array form and the written output, so a
 * change to a row affects all of them at once. The functions after the tables are thin entry
 * points that fix the record type and, for a streamed source, the form. They hold no state apart
 * from the tables, which do not change once built.
 */
#include "native_formats/native_records.h"

namespace kestrine {

// The argument only selects the overload by its type and is not read, so a default-constructed
// record will do, as in read_form.
const json::RecordDesc<NativeDependency>& json_record(const NativeDependency&) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ runs this initialisation once even when several threads arrive together.
  static const json::RecordDesc<NativeDependency> desc{
      "NativeDependency",
      {json::field("id", &NativeDependency::id), json::field("version", &NativeDependency::version)}};
  return desc;
}

const json::RecordDesc<NativeArchiveFile>& json_record(const NativeArchiveFile&) {
  // Row order is also the array form: path at position 0, sha256 at 1, size at 2. Swapping rows
  // changes what an existing array means, although objects would still read the same.
  static const json::RecordDesc<NativeArchiveFile> desc{
      "NativeArchiveFile",
      {json::field("path", &NativeArchiveFile::path), json::field("sha256", &NativeArchiveFile::sha256),
       json::field("size", &NativeArchiveFile::size)}};
  return desc;
}

const json::RecordDesc<NativeArchive>& json_record(const NativeArchive&) {
  using A = NativeArchive;
  // The keys are camelCase and the members snake_case, so package_path is stored as packagePath.
  // In the array form `required` is at position 6 and `files` at 7, counted from 0.
  static const json::RecordDesc<A> desc{"NativeArchive",
                                        {
                                            json::field("id", &A::id),
                                            json::field("name", &A::name),
                                            json::field("version", &A::version),
                                            json::field("packagePath", &A::package_path),
                                            json::field("manifestPath", &A::manifest_path),
                                            json::field("assemblyPath", &A::assembly_path),
                                            json::field("required", &A::required),
                                            json::field("files", &A::files),
                                            json::field("sha256", &A::sha256),
                                            json::field("size", &A::size),
                                        }};
  return desc;
}

const json::RecordDesc<NativePackDependency>& json_record(const NativePackDependency&) {
  static const json::RecordDesc<NativePackDependency> desc{
      "NativePackDependency",
      {json::field("id", &NativePackDependency::id), json::field("version", &NativePackDependency::version)}};
  return desc;
}

const json::RecordDesc<NativePackPackage>& json_record(const NativePackPackage&) {
  using P = NativePackPackage;
  // A single `folder` stands where an archive has three paths, and there is no file list, so
  // `required` is at position 4 here. The array forms of the two records are not interchangeable.
  static const json::RecordDesc<P> desc{"NativePackPackage",
                                        {
                                            json::field("id", &P::id),
                                            json::field("name", &P::name),
                                            json::field("version", &P::version),
                                            json::field("folder", &P::folder),
                                            json::field("required", &P::required),
                                            json::field("sha256", &P::sha256),
                                            json::field("size", &P::size),
                                        }};
  return desc;
}

const json::RecordDesc<NativePackDocument>& json_record(const NativePackDocument&) {
  using D = NativePackDocument;
  static const json::RecordDesc<D> desc{"NativePackDocument",
                                        {
                                            json::field("format", &D::format),
                                            json::field("schemaVersion", &D::schema_version),
                                            json::field("name", &D::name),
                                            json::field("packages", &D::packages),
                                        }};
  return desc;
}

namespace {

// Fills a local record and hands it out only after the whole read succeeded. KS_TRY returns the
// error first, so a half-filled record does not reach the caller.
template <class T, class ReadForm>
Result<T> read_form(json::Source& source, ReadForm read) {
  T record;
  KS_TRY(read(source, json_record(record), record));
  return record;
}

}  // namespace

// The map and seq readers differ only in the function given to read_form. Both use the same table,
// so a new field appears in both forms together.
Result<NativeArchive> deserialize_native_archive_map(json::Source& object) {
  return read_form<NativeArchive>(object, json::read_record_object<NativeArchive>);
}

Result<NativeArchive> deserialize_native_archive_seq(json::Source& array) {
  return read_form<NativeArchive>(array, json::read_record_array<NativeArchive>);
}

Result<NativePackDocument> deserialize_native_pack_document_map(json::Source& object) {
  return read_form<NativePackDocument>(object, json::read_record_object<NativePackDocument>);
}

Result<NativePackDocument> deserialize_native_pack_document_seq(json::Source& array) {
  return read_form<NativePackDocument>(array, json::read_record_array<NativePackDocument>);
}

Result<NativeArchive> deserialize_native_archive_value(const json::Value& value) {
  return json::from_value<NativeArchive>(value);
}

Result<NativePackDocument> deserialize_native_pack_document_value(const json::Value& value) {
  return json::from_value<NativePackDocument>(value);
}

Result<std::optional<NativePackDocument>> deserialize_optional_native_pack_document(const json::Value& value) {
  // Null is a success that holds no document, not an error, so a caller tests the Result first and
  // the optional second.
  if (value.is_null()) return std::optional<NativePackDocument>();
  KS_TRY_ASSIGN(document, deserialize_native_pack_document_value(value));
  return std::optional<NativePackDocument>(std::move(document));
}

// There are three successful outcomes: the array had ended (element_present false, no archive),
// the element was null (true, no archive), or it held a record (true, with the archive).
Result<RemainingNativeArchive> deserialize_optional_native_archive(json::Source& elements) {
  RemainingNativeArchive remaining;
  KS_TRY_ASSIGN(more, elements.next_element());
  if (!more) return remaining;
  // The archive alone cannot tell a null element from a missing one, so this flag is set as soon
  // as an element exists.
  remaining.element_present = true;
  KS_TRY(json::read_field(elements, remaining.archive));
  return remaining;
}

Result<NativePackDocument> deserialize_native_pack_document_text(std::string_view text) {
  return json::from_text<NativePackDocument>(text);
}

json::Value native_archive_to_value(const NativeArchive& archive) { return json::to_value(archive); }

json::Value native_pack_document_to_value(const NativePackDocument& document) { return json::to_value(document); }

void write_native_archive_json(const NativeArchive& archive, json::Writer& writer) {
  json::write_field(writer, archive);
}

void write_native_pack_document_json(const NativePackDocument& document, json::Writer& writer) {
  json::write_field(writer, document);
}

}  // namespace kestrine
