// 1.5.0.5: Update /static/ sub-path in images and videos widgets to /storage/.
// Rewrites the first occurrence of the storage prefix in the link of image and video items, in the stored
// JSON (every other key stays); the downgrade turns it back.
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_5_0_5() {
  return versioned("1.5.0.5", "Update /static/ sub-path in images and videos widgets to /storage/",
                   sql(R"sql(UPDATE settings_item
   SET payload = jsonb_set(payload, '{link}', to_jsonb(overlay(payload->>'link' PLACING '/proxy/manager/api/v1/storage/'
                 FROM position('/proxy/manager/api/v1/static/' IN payload->>'link') FOR length('/proxy/manager/api/v1/static/')))),
       update_date = now()
 WHERE type IN ('image', 'video') AND jsonb_typeof(payload->'link') = 'string'
   AND position('/proxy/manager/api/v1/static/' IN payload->>'link') > 0;)sql"),
                   sql(R"sql(UPDATE settings_item
   SET payload = jsonb_set(payload, '{link}', to_jsonb(overlay(payload->>'link' PLACING '/proxy/manager/api/v1/static/'
                 FROM position('/proxy/manager/api/v1/storage/' IN payload->>'link') FOR length('/proxy/manager/api/v1/storage/')))),
       update_date = now()
 WHERE type IN ('image', 'video') AND jsonb_typeof(payload->'link') = 'string'
   AND position('/proxy/manager/api/v1/storage/' IN payload->>'link') > 0;)sql"));
}

}  // namespace dashboard::internal::migrations
