// A JSON request body as the API reads it into a record (the registration,
// the record of the administration route): a text that is not JSON is a
// 400, one that does not fit the record a 422, each with the framework's
// text; a record that reads, written back, reads as the same record.
#include <string>

#include "api/extract.h"
#include "fuzz_support.h"
#include "remote/remote_config_json.h"

using namespace vulo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const auto config = api::parse_json_body<remote::RemoteConfig>(body, remote::read_remote_config);
  if (!config) {
    const api::Rejection& r = config.error();
    const bool syntax =
        r.status == http::Status::bad_request && r.text.starts_with("Failed to parse the request body as JSON: ");
    const bool data_fault = r.status == http::Status::unprocessable_entity &&
                            r.text.starts_with("Failed to deserialize the JSON body into the target type: ");
    fuzz::check(syntax || data_fault, "a refused body is a 400 or a 422 with the framework's text", r.text);
    fuzz::check(syntax == json::Reader(body).syntax_error().has_value(), "a 400 exactly for text that is not JSON",
                r.text);
    return 0;
  }
  const std::string written = remote::write_remote_config(*config);
  const auto again = api::parse_json_body<remote::RemoteConfig>(written, remote::read_remote_config);
  fuzz::check(again.has_value() && *again == *config, "a written body reads as the same record", written);
  return 0;
}
