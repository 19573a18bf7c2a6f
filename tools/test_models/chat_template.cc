/*
 * Holds a Jinja chat template as one string constant and hands out a view of it; rendering is left
 * to the caller's template engine. The template first defines a macro that flattens a message's
 * content, be it a string, a list of parts or another value. It then writes the opening system
 * turn, merged with the tool list if there is one, and looks up the index of the last user
 * message. With that index it prints the messages in order, and on request it ends with an opened
 * assistant turn.
 */
#include "test_models/chat_template.h"

namespace drelix::tools {

namespace {

// Whitespace control keeps the output exactly "<|im_start|>role\n...<|im_end|>\n"
// per turn; request text is printed verbatim.
constexpr std::string_view kTemplate = R"TPL({%- macro render_content(content) -%}
{%- if content is string -%}
{{- content -}}
{%- elif content is iterable and content is not mapping -%}
{%- for part in content -%}
{%- if part.type == 'image' -%}
{%- if add_vision_id is defined and add_vision_id -%}{{- 'Picture ' ~ loop.index ~ ': ' -}}{%- endif -%}
{{- '<|vision_start|><|image_pad|><|vision_end|>' -}}
{%- elif part.type == 'video' -%}
{%- if add_vision_id is defined and add_vision_id -%}{{- 'Video ' ~ loop.index ~ ': ' -}}{%- endif -%}
{{- '<|vision_start|><|video_pad|><|vision_end|>' -}}
{%- elif part.type == 'text' -%}
{{- part.text -}}
{%- endif -%}
{%- endfor -%}
{%- elif content is not none -%}
{{- content | string -}}
{%- endif -%}
{%- endmacro -%}
{%- set first_is_system = messages | length > 0 and messages[0].role in ['system', 'developer'] -%}
{%- if tools is defined and tools -%}
{{- '<|im_start|>system\n' -}}
{%- if first_is_system -%}{{- render_content(messages[0].content) ~ '\n\n' -}}{%- endif -%}
{{- '# Tools\n\nYou have access to the following functions:\n\n<tools>' -}}
{%- for tool in tools -%}
{{- '\n' ~ (tool | tojson) -}}
{%- endfor -%}
{{- '\n</tools>\n\nIf you choose to call a function, reply in this format:\n\n<tool_call>\n<function=example_function_name>\n<parameter=example_parameter>\nvalue\n</parameter>\n</function>\n</tool_call>\n\nCall functions only when they help; put the call at the end of your reply.<|im_end|>\n' -}}
{%- elif first_is_system -%}
{{- '<|im_start|>system\n' ~ render_content(messages[0].content) ~ '<|im_end|>\n' -}}
{%- endif -%}
{%- set ns = namespace(last_query = -1) -%}
{%- for message in messages -%}
{%- if message.role == 'user' -%}{%- set ns.last_query = loop.index0 -%}{%- endif -%}
{%- endfor -%}
{%- for message in messages -%}
{%- if message.role in ['system', 'developer'] and loop.first -%}
{%- elif message.role in ['user', 'system', 'developer'] -%}
{{- '<|im_start|>' ~ message.role ~ '\n' ~ render_content(message.content) ~ '<|im_end|>\n' -}}
{%- elif message.role == 'assistant' -%}
{{- '<|im_start|>assistant\n' -}}
{%- if message.reasoning_content is defined and message.reasoning_content and loop.index0 > ns.last_query -%}
{{- '<think>\n' ~ message.reasoning_content ~ '\n</think>\n\n' -}}
{%- endif -%}
{{- render_content(message.content) -}}
{%- if message.tool_calls is defined and message.tool_calls -%}
{%- for call in message.tool_calls -%}
{%- if loop.first and message.content -%}{{- '\n\n' -}}{%- elif not loop.first -%}{{- '\n' -}}{%- endif -%}
{{- '<tool_call>\n<function=' ~ call.function.name ~ '>\n' -}}
{%- for name, value in call.function.arguments | items -%}
{{- '<parameter=' ~ name ~ '>\n' -}}
{%- if value is string -%}{{- value -}}{%- else -%}{{- value | tojson -}}{%- endif -%}
{{- '\n</parameter>\n' -}}
{%- endfor -%}
{{- '</function>\n</tool_call>' -}}
{%- endfor -%}
{%- endif -%}
{%- if loop.last and continue_final_message is defined and continue_final_message -%}
{%- else -%}
{{- '<|im_end|>\n' -}}
{%- endif -%}
{%- elif message.role == 'tool' -%}
{%- if loop.first or messages[loop.index0 - 1].role != 'tool' -%}{{- '<|im_start|>user' -}}{%- endif -%}
{{- '\n<tool_response>\n' ~ render_content(message.content) ~ '\n</tool_response>' -}}
{%- if loop.last or messages[loop.index0 + 1].role != 'tool' -%}{{- '<|im_end|>\n' -}}{%- endif -%}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt is defined and add_generation_prompt -%}
{{- '<|im_start|>assistant\n' -}}
{%- if enable_thinking is defined and not enable_thinking -%}
{{- '<think>\n\n</think>\n\n' -}}
{%- else -%}
{{- '<think>\n' -}}
{%- endif -%}
{%- endif -%}
)TPL";

}  // namespace

// The view refers to static storage, so it stays valid for the whole run. In the raw string, \n
// stays a backslash and an n until the template engine reads it. Reasoning is printed only after
// the last user message: with user turns at 0 and 2, the assistant at 3 keeps its reasoning and
// the one at 1 loses it. Tool messages do not move that index, and adjacent ones share a single
// user turn. A generation prompt opens a think block unless enable_thinking is defined and false,
// which writes an empty, closed one.
std::string_view test_chat_template() { return kTemplate; }

}  // namespace drelix::tools
