// The JSON schema that a transform sent to the REST API must match: one of three forms, by
// transformType, each with the fields of its kind and the hints of the web interface's form builder
// ("ui:schema", which validation ignores).
#include "transforms/handlers_internal.h"

namespace vaxo::transforms::internal {

namespace {

// The opening of the schema, before its three forms.
constexpr std::string_view kHead = R"SCHEMA(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Transform Configuration",
  "description": "Configure data transformation rules",
  "type": "object",
  "oneOf": [)SCHEMA";

// The fields every kind has, first in its form.
constexpr std::string_view kCommonFields = R"SCHEMA(            "name": {
              "title": "Transform Name",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9_\\- ]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:placeholder": "Fahrenheit conversion",
                "ui:help": "Letters, digits, underscore, hyphen and space",
                "ui:label": "Name",
                "ui:order": 1
              }
            },
            "description": {
              "title": "Description",
              "type": "string",
              "maxLength": 256,
              "ui:schema": {
                "ui:widget": "textarea",
                "ui:placeholder": "What this transform does",
                "ui:label": "Description",
                "ui:order": 2
              }
            },
            "nodeID": {
              "title": "Node ID",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9_-]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:placeholder": "sensor1",
                "ui:help": "Node that receives the result",
                "ui:label": "Node ID",
                "ui:order": 3
              }
            },
            "metric": {
              "title": "Metric Name",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9._-]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:placeholder": "temp_f",
                "ui:help": "Metric that receives the result",
                "ui:label": "Metric",
                "ui:order": 4
              }
            })SCHEMA";

// One form: the kind's type name, its required fields (a JSON list body) and its fields beyond the
// common ones (JSON members).
std::string Form(std::string_view type, std::string_view required, std::string_view fields) {
  std::string f;
  f.append(R"SCHEMA(
    {
      "type": "object",
      "required": [
        "transformType",
        "config"
      ],
      "properties": {
        "transformType": {
          "title": "Transform Type",
          "type": "string",
          "const": ")SCHEMA");
  f.append(type);
  f.append(R"SCHEMA(",
          "ui:schema": {
            "ui:widget": "select",
            "ui:label": "Type",
            "ui:order": 0
          }
        },
        "config": {
          "title": "Configuration",
          "type": "object",
          "required": [)SCHEMA");
  f.append(required);
  f.append(R"SCHEMA(],
          "properties": {
)SCHEMA");
  f.append(kCommonFields);
  f.append(",\n");
  f.append(fields);
  f.append(R"SCHEMA(
          }
        }
      }
    })SCHEMA");
  return f;
}

// The compute kind.
constexpr std::string_view kComputeRequired = R"SCHEMA(
            "name",
            "description",
            "expression",
            "nodeID",
            "metric"
          )SCHEMA";
constexpr std::string_view kComputeFields = R"SCHEMA(            "expression": {
              "title": "Computation Expression",
              "type": "string",
              "maxLength": 256,
              "ui:schema": {
                "ui:widget": "textarea",
                "ui:placeholder": "metric('sensor1', 'temp') * 1.8 + 32",
                "ui:help": "Reads metrics with metric(node, name) and delta(node, name)",
                "ui:label": "Expression",
                "ui:order": 5
              }
            },
            "resultType": {
              "title": "Result Type",
              "type": "string",
              "enum": [
                "number",
                "string",
                "boolean"
              ],
              "default": "number",
              "ui:schema": {
                "ui:widget": "select",
                "ui:label": "Result type",
                "ui:order": 6
              }
            },
            "setPrecision": {
              "title": "Set Precision",
              "type": "boolean",
              "default": false,
              "ui:schema": {
                "ui:widget": "checkbox",
                "ui:help": "Cut the result to a number of decimals",
                "ui:label": "Set precision",
                "ui:order": 7
              }
            },
            "precision": {
              "title": "Precision",
              "type": "integer",
              "minimum": 0,
              "maximum": 10,
              "ui:schema": {
                "ui:widget": "number",
                "ui:placeholder": "2",
                "ui:help": "Decimals kept (0 to 10)",
                "ui:label": "Precision",
                "ui:order": 8
              }
            })SCHEMA";

// The translate kind.
constexpr std::string_view kTranslateRequired = R"SCHEMA(
            "name",
            "description",
            "condition",
            "value",
            "nodeID",
            "metric"
          )SCHEMA";
constexpr std::string_view kTranslateFields = R"SCHEMA(            "condition": {
              "title": "Translate Condition",
              "type": "string",
              "maxLength": 256,
              "ui:schema": {
                "ui:widget": "textarea",
                "ui:placeholder": "metric('sensor1', 'temp') > 30",
                "ui:help": "The value is written while this condition is true",
                "ui:label": "Condition",
                "ui:order": 5
              }
            },
            "value": {
              "title": "Output Value",
              "ui:schema": {
                "ui:widget": "text",
                "ui:placeholder": "high",
                "ui:help": "Written when the condition is true",
                "ui:label": "Value",
                "ui:order": 6
              }
            })SCHEMA";

// The alarm kind.
constexpr std::string_view kAlarmRequired = R"SCHEMA(
            "name",
            "description",
            "condition",
            "severity",
            "message",
            "nodeID",
            "metric"
          )SCHEMA";
constexpr std::string_view kAlarmFields = R"SCHEMA(            "condition": {
              "title": "Alarm Condition",
              "type": "string",
              "maxLength": 256,
              "ui:schema": {
                "ui:widget": "textarea",
                "ui:placeholder": "metric('sensor1', 'temp') > 30",
                "ui:help": "The alarm is raised while this condition is true",
                "ui:label": "Condition",
                "ui:order": 5
              }
            },
            "alarmDelay": {
              "title": "Alarm Delay",
              "type": "integer",
              "minimum": 0,
              "default": 0,
              "ui:schema": {
                "ui:widget": "number",
                "ui:placeholder": "0",
                "ui:label": "Delay (seconds)",
                "ui:order": 6
              }
            },
            "severity": {
              "title": "Severity Level",
              "type": "string",
              "enum": [
                "critical",
                "major",
                "minor",
                "warning"
              ],
              "ui:schema": {
                "ui:widget": "select",
                "ui:label": "Severity",
                "ui:order": 7
              }
            },
            "message": {
              "title": "Alarm Message",
              "type": "string",
              "maxLength": 512,
              "ui:schema": {
                "ui:widget": "textarea",
                "ui:placeholder": "Temperature too high",
                "ui:label": "Message",
                "ui:order": 8
              }
            },
            "event": {
              "title": "Event Name",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9._-]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:placeholder": "high_temp",
                "ui:label": "Event",
                "ui:order": 9
              }
            },
            "notifyList": {
              "title": "Notification List",
              "type": "array",
              "maxItems": 10,
              "items": {
                "type": "string",
                "maxLength": 64,
                "pattern": "^[a-zA-Z0-9_@.-]+$"
              },
              "ui:schema": {
                "ui:widget": "tags",
                "ui:placeholder": "ops@example.com",
                "ui:help": "Up to 10 recipients or groups",
                "ui:label": "Notify",
                "ui:order": 10
              }
            },
            "reset_metric": {
              "title": "Reset Metric",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9._-]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:label": "Reset metric",
                "ui:order": 11
              }
            },
            "reset_metric_token": {
              "title": "Reset Token",
              "type": "string",
              "maxLength": 128,
              "pattern": "^[a-zA-Z0-9._-]+$",
              "ui:schema": {
                "ui:widget": "text",
                "ui:label": "Reset token",
                "ui:order": 12
              }
            },
            "latch": {
              "title": "Latch Alarm",
              "type": "boolean",
              "default": false,
              "ui:schema": {
                "ui:widget": "checkbox",
                "ui:help": "Keep the alarm until it is reset",
                "ui:label": "Latch",
                "ui:order": 13
              }
            },
            "priority": {
              "title": "Priority Level",
              "type": "string",
              "enum": [
                "high",
                "medium",
                "low"
              ],
              "default": "medium",
              "ui:schema": {
                "ui:widget": "select",
                "ui:label": "Priority",
                "ui:order": 14
              }
            })SCHEMA";

}  // namespace

const std::string& TransformSchemaText() {
  static const std::string text = [] {
    std::string t(kHead);
    t.append(Form("compute", kComputeRequired, kComputeFields)).append(",");
    t.append(Form("translate", kTranslateRequired, kTranslateFields)).append(",");
    t.append(Form("alarm", kAlarmRequired, kAlarmFields));
    t.append(R"SCHEMA(
  ]
})SCHEMA");
    return t;
  }();
  return text;
}


const jsonschema::Validator& TransformValidator() {
  // The schema is a constant of this file: it always reads.
  static const jsonschema::Validator v = *jsonschema::NewValidator(TransformSchemaText());
  return v;
}

}  // namespace vaxo::transforms::internal
