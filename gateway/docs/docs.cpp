#include "gateway/docs/docs.hpp"

namespace gateway::docs {

std::string_view SwaggerDoc() {
  return R"json({
  "swagger": "2.0",
  "info": {"title": "Platform gateway service", "version": "1.0", "description": "Входная точка в платформу"},
  "basePath": "/",
  "paths": {
    "/proxy/gateway/api/v1/discovery": {
      "post": {"summary": "Register a service", "consumes": ["application/json"], "produces": ["application/json"],
               "parameters": [{"in": "body", "name": "body", "required": true, "schema": {"$ref": "#/definitions/Request"}},
                              {"in": "header", "name": "Module-Token", "type": "string", "required": true}],
               "responses": {"200": {"description": "registered", "schema": {"$ref": "#/definitions/Response"}},
                             "400": {"description": "body is not JSON"}, "401": {"description": "no module token"},
                             "403": {"description": "not from a trusted network"},
                             "500": {"description": "store failed"}}},
      "get": {"summary": "List registered services", "produces": ["application/json"],
              "parameters": [{"in": "query", "name": "offset", "type": "integer"}, {"in": "query", "name": "limit", "type": "integer"},
                             {"in": "query", "name": "order_by", "type": "string"}, {"in": "query", "name": "order_direction", "type": "string"}],
              "responses": {"200": {"description": "a page", "schema": {"$ref": "#/definitions/ResponseListServices"}},
                            "500": {"description": "error answer", "schema": {"$ref": "#/definitions/ResponseError"}}}}
    },
    "/proxy/gateway/api/v1/discovery/{id}": {
      "delete": {"summary": "Deregister a service", "parameters": [{"in": "path", "name": "id", "type": "integer", "required": true},
                                                                   {"in": "header", "name": "Module-Token", "type": "string", "required": true}],
                 "responses": {"200": {"description": "removed", "schema": {"$ref": "#/definitions/Response"}},
                               "400": {"description": "id is no number"}, "401": {"description": "no module token"},
                               "403": {"description": "not from a trusted network"},
                               "500": {"description": "store failed"}}}
    },
    "/proxy/gateway/api/v1/discovery/{name}": {
      "get": {"summary": "Look a service up by name (checks its health)", "parameters": [{"in": "path", "name": "name", "type": "string", "required": true}],
              "responses": {"200": {"description": "the service", "schema": {"$ref": "#/definitions/ResponseDiscovery"}},
                            "500": {"description": "unknown or unhealthy"}}}
    },
    "/proxy/gateway/api/v1/data/page": {
      "get": {"summary": "Application page", "responses": {"200": {"description": "page under row"},
              "404": {"description": "manager not registered", "schema": {"$ref": "#/definitions/ResponseError"}}}}
    },
    "/proxy/{module_name}/{path}": {
      "get": {"summary": "Reverse proxy and WebSocket tunnel to a registered service (every method)",
              "parameters": [{"in": "path", "name": "module_name", "type": "string", "required": true},
                             {"in": "path", "name": "path", "type": "string", "required": true}],
              "responses": {"default": {"description": "the service's answer"},
                            "500": {"description": "unknown module or unreachable", "schema": {"$ref": "#/definitions/ResponseError"}}}}
    },
    "/metrics": {"get": {"summary": "Prometheus metrics", "produces": ["text/plain"], "responses": {"200": {"description": "metrics"}}}}
  },
  "definitions": {
    "RoleModel": {"type": "object", "properties": {"groups": {"type": "array", "items": {"type": "object"}},
      "default_administrator_codes": {"type": "array", "items": {"type": "integer"}},
      "default_analytic_codes": {"type": "array", "items": {"type": "integer"}},
      "default_user_codes": {"type": "array", "items": {"type": "integer"}}, "module_access": {"type": "boolean"}}},
    "Request": {"type": "object", "properties": {"front_url": {"type": "string"}, "back_url": {"type": "string"},
      "version": {"type": "string"}, "name": {"type": "string"}, "display_name": {"type": "string"},
      "service_type": {"type": "integer"}, "log_file_request_path": {"type": "string"}, "role_model": {"$ref": "#/definitions/RoleModel"}}},
    "Response": {"type": "object", "properties": {"uuid": {"type": "integer"}}},
    "ResponseDiscovery": {"type": "object", "properties": {"id": {"type": "integer"}, "front_url": {"type": "string"},
      "back_url": {"type": "string"}, "version": {"type": "string"}, "name": {"type": "string"}, "service_type": {"type": "integer"},
      "status": {"type": "boolean"}, "log_file_request_path": {"type": "string"}, "role_model": {"$ref": "#/definitions/RoleModel"}}},
    "Service": {"type": "object", "properties": {"id": {"type": "integer"}, "create_date": {"type": "string"},
      "update_date": {"type": "string"}, "version": {"type": "string"}, "display_name": {"type": "string"},
      "front_url": {"type": "string"}, "back_url": {"type": "string"}, "name": {"type": "string"}, "type": {"type": "integer"},
      "status": {"type": "boolean"}, "log_file_request_path": {"type": "string"}, "role_model": {"$ref": "#/definitions/RoleModel"}}},
    "ResponseListServices": {"type": "object", "properties": {"rows": {"type": "array", "items": {"$ref": "#/definitions/Service"}},
      "total": {"type": "integer"}}},
    "ResponseError": {"type": "object", "properties": {"code": {"type": "string"}, "httpCode": {"type": "integer"},
      "title": {"type": "string"}, "message": {"type": "string"}, "error": {"type": "string"}}}
  }
})json";
}

}  // namespace gateway::docs
