/*
 * Converts page messages between JavaScriptCore values and the program's own PageValue trees.
 * JsToPageValue copies inwards by recursion, with one Budget carried through the whole tree, and
 * either gives a complete copy or a refusal text with an undefined value. PageValueToJs builds the
 * opposite way and sets no limits. Values fetched or created on the way are owned references,
 * released as soon as they have been copied or attached.
 */
#include "sync/desktop/gtk/js_values.h"

#include <cstring>

#include "sync/desktop/script_bridge.h"

namespace {

// One instance serves a whole message, so the totals cover all branches together and not each
// branch alone.
struct Budget {
    size_t values = 0;
    size_t bytes = 0;
    std::string refusal;
};

// Returns false only with a refusal set, here or deeper down; `out` may then be half filled, and
// JsToPageValue resets it. The order of the type tests matters: arrays and functions are objects
// to JavaScriptCore too, so they must be tested before the plain object.
bool Copy(JSCValue* value, PageValue* out, size_t depth, Budget* budget) {
    // Containers count as well as what they hold: [1, [2]] takes four values and reaches depth 2.
    if (++budget->values > kMaxPageMessageValues) {
        budget->refusal = "The page's message holds too many values";
        return false;
    }
    // This also ends the walk through an object that contains itself, and it bounds the recursion
    // on the stack.
    if (depth > kMaxPageMessageDepth) {
        budget->refusal = "The page's message is nested too deeply";
        return false;
    }
    if (jsc_value_is_undefined(value)) {
        *out = PageValue::Undefined();
    } else if (jsc_value_is_null(value)) {
        *out = PageValue::Null();
    } else if (jsc_value_is_boolean(value)) {
        *out = PageValue::Bool(jsc_value_to_boolean(value));
    } else if (jsc_value_is_number(value)) {
        *out = PageValue::Number(jsc_value_to_double(value));
    } else if (jsc_value_is_string(value)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The size is added before the copy, so a text that passes the limit is never copied. The
        // limit is tested again below because the bytes must be released before returning.
        budget->bytes += size;
        if (budget->bytes <= kMaxPageMessageBytes)
            *out = PageValue::Text(std::string(data != nullptr ? data : "", size));
        g_bytes_unref(bytes);
        if (budget->bytes > kMaxPageMessageBytes) {
            budget->refusal = "The page's message is too large";
            return false;
        }
    } else if (jsc_value_is_array(value)) {
        JSCValue* length = jsc_value_object_get_property(value, "length");
        // A length above the int32 range wraps: 4294967295 becomes -1, which is why negative
        // counts are refused.
        const int32_t count = jsc_value_to_int32(length);
        g_object_unref(length);
        // Refuses a huge sparse array before its holes are walked; within the limit, each hole is
        // copied as undefined and counted.
        if (count < 0 || static_cast<size_t>(count) > kMaxPageMessageValues) {
            budget->refusal = "The page's message holds too many values";
            return false;
        }
        out->kind = PageValue::Kind::Array;
        for (int32_t i = 0; i < count; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
            PageValue copy;
            const bool copied = Copy(item, &copy, depth + 1, budget);
            // Released before the result is tested, so a refusal does not leak the item.
            g_object_unref(item);
            if (!copied) return false;
            out->items.push_back(std::move(copy));
        }
    } else if (jsc_value_is_function(value)) {
        // A function has no form outside the page.
        *out = PageValue::Undefined();
    } else if (jsc_value_is_object(value)) {
        out->kind = PageValue::Kind::Object;
        // Null when the object has no enumerable properties; the result is then an object without
        // fields, and g_strfreev accepts null.
        gchar** names = jsc_value_object_enumerate_properties(value);
        bool copied = true;
        // A failed copy ends the loop instead of returning, so the names are freed in one place.
        for (gchar** name = names; copied && name != nullptr && *name != nullptr; ++name) {
            budget->bytes += strlen(*name);
            JSCValue* field = jsc_value_object_get_property(value, *name);
            PageValue copy;
            copied = Copy(field, &copy, depth + 1, budget);
            g_object_unref(field);
            if (copied) out->fields.push_back({*name, std::move(copy)});
        }
        g_strfreev(names);
        if (!copied) return false;
    } else {
        *out = PageValue::Undefined();
    }
    return true;
}

}  // namespace

// `refusal` is written only on failure, and a null value is refused as "No page message".
bool JsToPageValue(JSCValue* value, PageValue* out, std::string* refusal) {
    Budget budget;
    *out = PageValue();
    if (value == nullptr || !Copy(value, out, 0, &budget)) {
        *refusal = budget.refusal.empty() ? "No page message" : budget.refusal;
        *out = PageValue();
        return false;
    }
    return true;
}

// The caller owns the returned reference. The recursion goes as deep as the value given.
JSCValue* PageValueToJs(JSCContext* context, const PageValue& value) {
    switch (value.kind) {
        case PageValue::Kind::Undefined:
            return jsc_value_new_undefined(context);
        case PageValue::Kind::Null:
        // A native value has no script form, so the page sees null.
        case PageValue::Kind::Native:
            return jsc_value_new_null(context);
        case PageValue::Kind::Bool:
            return jsc_value_new_boolean(context, value.boolean);
        case PageValue::Kind::Number:
            return jsc_value_new_number(context, value.number);
        case PageValue::Kind::Text: {
            // Passing the bytes with their size keeps zero characters inside the text, as the copy
            // inwards does.
            GBytes* bytes = g_bytes_new(value.text.data(), value.text.size());
            JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            return text;
        }
        case PageValue::Kind::Array: {
            // G_TYPE_NONE ends the argument list at once, which makes an empty array.
            JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
            for (size_t i = 0; i < value.items.size(); ++i) {
                JSCValue* item = PageValueToJs(context, value.items[i]);
                jsc_value_object_set_property_at_index(array, static_cast<guint>(i), item);
                g_object_unref(item);
            }
            return array;
        }
        case PageValue::Kind::Object: {
            JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
            for (const auto& field : value.fields) {
                JSCValue* item = PageValueToJs(context, field.second);
                // When a name occurs twice among the fields, the later value replaces the earlier
                // one.
                jsc_value_object_set_property(object, field.first.c_str(), item);
                g_object_unref(item);
            }
            return object;
        }
    }
    // Reached only if `kind` holds none of the values handled above.
    return jsc_value_new_undefined(context);
}
