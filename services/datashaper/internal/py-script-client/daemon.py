# The script daemon: holds one restricted Python script and calls its functions over HTTP on the
# loopback interface. Started as: python -c <this program> <port>; its first line of standard input is
# the secret every request must carry, and the ping proves this daemon knows it.
import ast
import hashlib
import hmac
import json
import operator
import string
import sys

from flask import Flask, Response, request
from RestrictedPython import safe_builtins
from RestrictedPython.Eval import default_guarded_getitem, default_guarded_getiter
from RestrictedPython.Guards import (full_write_guard, guarded_iter_unpack_sequence,
                                     guarded_unpack_sequence, safer_getattr)
from RestrictedPython.transformer import RestrictingNodeTransformer
from _string import formatter_parser

SECRET = sys.stdin.readline().strip().encode()
PORT = int(sys.argv[1])

# Attributes that lead from a value to frames, code objects and their globals.
BLOCKED_PREFIXES = ('gi_', 'f_', 'tb_', 'co_', 'cr_', 'ag_')
BLOCKED_NAMES = {'mro'}


def check_format(text):
    # A format field that reads an attribute or an item ('{0.x}', '{0[k]}') walks the object without the
    # guards, up to a function's globals and the daemon's own modules: only plain fields are allowed,
    # nested fields in a format spec included.
    for _literal, field, spec, _conversion in formatter_parser(text):
        if field is not None and ('.' in field or '[' in field):
            raise ValueError('attribute and item access in format fields is not allowed')
        if spec and '{' in spec:
            check_format(spec)


def _checked(method, text_of):
    # The method, its format text (text_of(args, kwargs)) checked before it runs.
    def call(*args, **kwargs):
        check_format(text_of(args, kwargs))
        return method(*args, **kwargs)
    return call


def _argument(position, keyword=None):
    def text_of(args, kwargs):
        return args[position] if len(args) > position else kwargs.get(keyword, '')
    return text_of


def _of_kind(obj, kind):
    return isinstance(obj, kind) or (isinstance(obj, type) and issubclass(obj, kind))


def _format_method(obj, name):
    # Every way in to the formatting machinery, on values and on their classes; None for other names.
    if name in ('format', 'format_map') and _of_kind(obj, str):
        text_of = (lambda args, kwargs: obj) if isinstance(obj, str) else _argument(0)
        return _checked(getattr(obj, name), text_of)
    if name in ('format', 'vformat', 'get_field') and _of_kind(obj, string.Formatter):
        if name == 'get_field':
            raise AttributeError('access to attribute %r is not allowed' % name)
        position = 0 if isinstance(obj, string.Formatter) else 1
        return _checked(getattr(obj, name), _argument(position, 'format_string'))
    return None


def _getattr_(obj, name):
    if name.startswith(BLOCKED_PREFIXES) or name in BLOCKED_NAMES:
        raise AttributeError('access to attribute %r is not allowed' % name)
    method = _format_method(obj, name)
    if method is not None:
        return method
    return safer_getattr(obj, name)


_INPLACE = {
    '+=': operator.iadd, '-=': operator.isub, '*=': operator.imul, '/=': operator.itruediv,
    '//=': operator.ifloordiv, '%=': operator.imod, '**=': operator.ipow, '<<=': operator.ilshift,
    '>>=': operator.irshift, '&=': operator.iand, '|=': operator.ior, '^=': operator.ixor,
}


def _inplacevar_(op, x, y):
    return _INPLACE[op](x, y)


BUILTINS = dict(safe_builtins)
for _name, _value in (('min', min), ('max', max), ('sum', sum), ('any', any), ('all', all),
                      ('list', list), ('dict', dict), ('set', set), ('sorted', sorted),
                      ('enumerate', enumerate), ('reversed', reversed), ('map', map),
                      ('filter', filter)):
    BUILTINS[_name] = _value


def restricted_globals():
    return {
        '__builtins__': BUILTINS,
        '__name__': 'script',
        '_getattr_': _getattr_,
        '_getitem_': default_guarded_getitem,
        '_getiter_': default_guarded_getiter,
        '_write_': full_write_guard,
        '_inplacevar_': _inplacevar_,
        '_iter_unpack_sequence_': guarded_iter_unpack_sequence,
        '_unpack_sequence_': guarded_unpack_sequence,
    }


class Policy(RestrictingNodeTransformer):
    # Since Python 3.9 a subscript holds its index directly: only real slices need rewriting.
    def transform_slice(self, slice_):
        if isinstance(slice_, ast.Slice):
            return super().transform_slice(slice_)
        if isinstance(slice_, ast.Tuple) and any(isinstance(e, ast.Slice) for e in slice_.elts):
            return ast.Tuple([self.transform_slice(e) for e in slice_.elts], ast.Load())
        return slice_


def repair_locations(tree):
    # Nodes the transformer makes may end before they start, which compile() refuses.
    ast.fix_missing_locations(tree)
    for node in ast.walk(tree):
        if not hasattr(node, 'lineno') or getattr(node, 'end_lineno', None) is None:
            continue
        if (node.end_lineno, node.end_col_offset or 0) < (node.lineno, node.col_offset or 0):
            node.end_lineno, node.end_col_offset = node.lineno, node.col_offset


def compile_restricted(source):
    tree = ast.parse(source, '<inline>', 'exec')
    errors, warnings, used = [], [], {}
    Policy(errors, warnings, used).visit(tree)
    if errors:
        raise SyntaxError('; '.join(errors))
    repair_locations(tree)
    return compile(tree, '<inline>', 'exec')


def error_text(e):
    return str(e) or type(e).__name__


# datashaper reads answers nested at most 256 levels deep; three of them are the answer's own.
MAX_RESULT_DEPTH = 253

app = Flask('daemon')
namespace = {}


def script_function(name):
    # Only what the script defined: the names of the restricted globals (all beginning with "_") are not.
    if not isinstance(name, str) or name.startswith('_') or name not in namespace:
        raise KeyError(name)
    return namespace[name]


def nested_within(value, limit):
    # Called on values that JSON could write, so a walk never meets a cycle.
    stack = [(value, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, dict):
            value = value.values()
        elif not isinstance(value, (list, tuple)):
            continue
        if depth > limit:
            return False
        stack.extend((v, depth + 1) for v in value)
    return True


def authorised():
    return hmac.compare_digest(request.headers.get('X-Daemon-Secret', '').encode(), SECRET)


def answer(value, status=200):
    return Response(json.dumps(value, allow_nan=False), status=status, mimetype='application/json')


@app.route('/script/init', methods=['POST'])
def init():
    global namespace
    if not authorised():
        return answer({'error': 'unauthorized'}, 401)
    code = request.get_json(force=True)['code']
    try:
        byte_code = compile_restricted(code)
    except Exception as e:  # also null bytes, or nesting the parser cannot hold
        return answer({'error': error_text(e)})
    # One namespace, as for a module: the script's functions see its other top-level names.
    script = restricted_globals()
    try:
        exec(byte_code, script)
    except BaseException as e:
        return answer({'error': error_text(e)})
    namespace = script
    return answer({'error': None})


@app.route('/script/exec', methods=['POST'])
def execute():
    if not authorised():
        return answer({'error': 'unauthorized'}, 401)
    body = request.get_json(force=True)
    function = body['function']
    items = []
    for args in body['args']:
        # Each item is written here, so a value that JSON cannot carry fails that item alone.
        try:
            value = script_function(function)(*args)
            item = json.dumps({'result': value, 'error': None}, allow_nan=False)
            if not nested_within(value, MAX_RESULT_DEPTH):
                raise ValueError('the result is nested deeper than %d levels' % MAX_RESULT_DEPTH)
        except BaseException as e:
            item = json.dumps({'result': None, 'error': error_text(e)})
        items.append(item)
    return Response('{"results": [' + ', '.join(items) + ']}', mimetype='application/json')


@app.route('/ping', methods=['GET'])
def ping():
    nonce = request.headers.get('X-Daemon-Nonce', '').encode()
    proof = hmac.new(SECRET, nonce, hashlib.sha256).hexdigest()
    return Response('""', mimetype='application/json', headers={'X-Daemon-Proof': proof})


if __name__ == '__main__':
    from werkzeug.serving import make_server
    make_server('127.0.0.1', PORT, app, threaded=False).serve_forever()
