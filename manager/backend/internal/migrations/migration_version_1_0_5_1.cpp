// 1.0.5.1: Row-level data restrictions of datasets for groups and users.
#include "manager/backend/internal/migrations/units.hpp"
#include "manager/backend/internal/migrations/views.hpp"

namespace manager::internal::migrations {

Migration migrationVersion_1_0_5_1() {
  return versioned(
      "1.0.5.1", "Add dataset data restriction functionality",
      sql(std::string(R"sql(ALTER TABLE dataset ADD COLUMN data_access_restriction text DEFAULT 'allow-all';
CREATE TABLE data_restriction_group (
  dataset_id bigint NOT NULL CONSTRAINT fk_data_restriction_group_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  group_id bigint NOT NULL CONSTRAINT fk_data_restriction_group_group REFERENCES "group" (id) ON DELETE CASCADE,
  data_access_restriction text NOT NULL, PRIMARY KEY (dataset_id, group_id, data_access_restriction));
CREATE INDEX data_restriction_group_group_index ON data_restriction_group (group_id);
CREATE TABLE data_restriction_user (
  dataset_id bigint NOT NULL CONSTRAINT data_restriction_user_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  user_id bigint NOT NULL CONSTRAINT data_restriction_user_user REFERENCES app_users (id) ON DELETE CASCADE,
  data_access_restriction text NOT NULL, PRIMARY KEY (dataset_id, user_id, data_access_restriction));
CREATE INDEX data_restriction_user_user_index ON data_restriction_user (user_id);
CREATE TABLE data_restriction_rule (id bigserial PRIMARY KEY, create_date timestamp with time zone, update_date timestamp with time zone, name text,
  dataset_id bigint CONSTRAINT fk_data_restriction_rule_dataset REFERENCES dataset (id) ON DELETE CASCADE,
  filters bytea, data_access_restriction text NOT NULL,
  CONSTRAINT uk_data_restriction_rule_name UNIQUE (name, dataset_id, data_access_restriction));
CREATE INDEX data_restriction_rule_dataset_id_index ON data_restriction_rule (dataset_id);
CREATE TABLE data_restriction_rule_group (
  data_restriction_rule_id bigint NOT NULL
    CONSTRAINT fk_data_restriction_rule_group_data_restriction_rule REFERENCES data_restriction_rule (id) ON DELETE CASCADE,
  group_id bigint NOT NULL CONSTRAINT fk_data_restriction_rule_group_group REFERENCES "group" (id) ON DELETE CASCADE,
  dataset_id bigint, dataset_group_id bigint, data_access_restriction text,
  PRIMARY KEY (data_restriction_rule_id, group_id),
  CONSTRAINT fk_data_restriction_rule_group_data_restriction_group FOREIGN KEY (dataset_id, dataset_group_id, data_access_restriction)
    REFERENCES data_restriction_group (dataset_id, group_id, data_access_restriction) ON DELETE CASCADE,
  CONSTRAINT uk_data_restriction_rule_group_group UNIQUE (group_id, data_access_restriction));
CREATE INDEX data_restriction_rule_group_group_index ON data_restriction_rule_group (group_id);
CREATE INDEX data_restriction_rule_group_dataset_index ON data_restriction_rule_group (dataset_id, dataset_group_id, data_access_restriction);
CREATE TABLE data_restriction_rule_user (
  data_restriction_rule_id bigint NOT NULL
    CONSTRAINT fk_data_restriction_rule_user_data_restriction_rule REFERENCES data_restriction_rule (id) ON DELETE CASCADE,
  user_id bigint NOT NULL CONSTRAINT fk_data_restriction_rule_user_user REFERENCES app_users (id) ON DELETE CASCADE,
  dataset_id bigint, dataset_user_id bigint, data_access_restriction text,
  PRIMARY KEY (data_restriction_rule_id, user_id),
  CONSTRAINT fk_data_restriction_rule_user_data_restriction_user FOREIGN KEY (dataset_id, dataset_user_id, data_access_restriction)
    REFERENCES data_restriction_user (dataset_id, user_id, data_access_restriction) ON DELETE CASCADE,
  CONSTRAINT uk_data_restriction_rule_user_user UNIQUE (user_id, data_access_restriction));
CREATE INDEX data_restriction_rule_user_user_index ON data_restriction_rule_user (user_id);
CREATE INDEX data_restriction_rule_user_dataset_index ON data_restriction_rule_user (dataset_id, dataset_user_id, data_access_restriction);
)sql") + std::string(kViewRuleCounted) +
          R"sql(;)sql"),
      sql(R"sql(DROP VIEW view_data_restriction_rule;
DROP TABLE data_restriction_rule_user;
DROP TABLE data_restriction_rule_group;
DROP TABLE data_restriction_rule;
DROP TABLE data_restriction_user;
DROP TABLE data_restriction_group;
ALTER TABLE dataset DROP COLUMN data_access_restriction;)sql"));
}

}  // namespace manager::internal::migrations
