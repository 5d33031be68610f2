#pragma once
// The theme routes under /api/v1 (super users only): GET /themes (List), GET /themes/:id (Get),
// POST /themes (Create), PUT /themes/:id (Update), DELETE /themes?ids=..&ids=.. (Delete) and
// POST /themes/upload (UploadFile, multipart field "file"), POST /themes/:id/select (SelectAsGlobal),
// POST /themes/reset-global (ResetGlobal), and GET /themes/current (GetCurrent, open to all: the global theme,
// or 200 with an empty body). Answers are the records themselves, not wrapped under "row".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/use-cases/theme-use-case/theme_use_case.hpp"

namespace manager::api::http::client_api::theme {

using ::tools::http::Context;
using ::tools::rest_service::field;

// A file of an icon or a logo (name and path trimmed).
struct FileWithNameTrimmed {
  std::string Name, FilePath;
  static auto fields() {
    return std::make_tuple(field("Name", &FileWithNameTrimmed::Name, {.json = "name", .mod = "trim"}),
                           field("FilePath", &FileWithNameTrimmed::FilePath, {.json = "file_path", .mod = "trim"}));
  }
};

// A font file, taken as sent.
struct FileWithName {
  std::string Name, FilePath;
  static auto fields() {
    return std::make_tuple(field("Name", &FileWithName::Name, {.json = "name"}),
                           field("FilePath", &FileWithName::FilePath, {.json = "file_path"}));
  }
};

struct RequestSave {
  std::string Name, Description, SystemName, Css, Javascript;
  std::optional<FileWithNameTrimmed> Icon, Logo;
  std::vector<FileWithName> Fonts;
  static auto fields() {
    return std::make_tuple(field("Name", &RequestSave::Name, {.json = "name", .binding = "required", .mod = "trim"}),
                           field("Description", &RequestSave::Description, {.json = "description", .mod = "trim"}),
                           field("SystemName", &RequestSave::SystemName, {.json = "system_name", .mod = "trim"}),
                           field("Css", &RequestSave::Css, {.json = "css", .mod = "trim"}),
                           field("Javascript", &RequestSave::Javascript, {.json = "javascript", .mod = "trim"}),
                           field("Icon", &RequestSave::Icon, {.json = "icon"}),
                           field("Logo", &RequestSave::Logo, {.json = "logo"}),
                           field("Fonts", &RequestSave::Fonts, {.json = "fonts"}));
  }
};

struct RequestGet {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestGet::ID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

struct RequestDelete {
  std::vector<std::uint64_t> Ids;
  static auto fields() {
    return std::make_tuple(field("Ids", &RequestDelete::Ids, {.form = "ids", .binding = "required,min=1"}));
  }
};

struct RequestList {
  std::string Search;
  std::int64_t Offset = 0;
  std::int64_t Limit = 30;
  std::string OrderBy, OrderDirection;
  static auto fields() {
    return std::make_tuple(
        field("Search", &RequestList::Search, {.form = "search"}),
        field("Offset", &RequestList::Offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &RequestList::Limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &RequestList::OrderBy,
              {.form = "order_by", .binding = "omitempty,oneof=name description author create_date update_date"}),
        field("OrderDirection", &RequestList::OrderDirection,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

struct RequestUpload {
  std::optional<::tools::http::FormFile> File;
  static auto fields() {
    return std::make_tuple(field("File", &RequestUpload::File, {.form = "file", .binding = "required"}));
  }
};

// The Content-Disposition of an attachment named name: the name quoted (quotes and backslashes escaped,
// line breaks and other control characters dropped) and, beside it, filename* with the UTF-8 name
// percent-encoded, so blanks, ";" and non-ASCII letters arrive whole.
std::string AttachmentDisposition(std::string_view name);

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::use_cases::theme_use_case::Interface> use_case);

  void List(Context& c) const;
  void Get(Context& c) const;
  void Create(Context& c) const;
  void Update(Context& c) const;
  void Delete(Context& c) const;
  void UploadFile(Context& c) const;
  void GetCurrent(Context& c) const;
  void SelectAsGlobal(Context& c) const;
  void ResetGlobal(Context& c) const;
  // POST /themes/import (multipart field "file", a .zip): the theme read from it, its files uploaded.
  void Import(Context& c) const;
  // POST /themes/:id/export: the theme's archive as an attachment "<name>.zip".
  void Export(Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::use_cases::theme_use_case::Interface> uc_;
};

}  // namespace manager::api::http::client_api::theme
