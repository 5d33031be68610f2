# The script daemon: holds one restricted Python script and calls its functions over HTTP on the
# loopback interface. Started as: python -c <this program> <port>; its first line of standard input is
# the secret every request must carry, and the ping proves this daemon knows it.
import ast
import hashlib
import hmac
import json
import operator
import sys

from flask import Flask, Response, request
from RestrictedPython import safe_builtins
from RestrictedPython.Eval import default_guarded_getitem, default_guarded_getiter
from RestrictedPython.Guards import (full_write_guard, guarded_iter_unpack_sequence,
                                     guarded_unpack_sequence, safer_getattr)
from RestrictedPython.transformer import RestrictingNodeTransformer

SECRET = sys.stdin.readline().strip().encode()
PORT = int(sys.argv[1])

# Attributes that lead from a value to frames, code objects and their globals.
BLOCKED_PREFIXES = ('gi_', 'f_', 'tb_', 'co_', 'cr_', 'ag_')
BLOCKED_NAMES = {'mro', 'format_map'}


def _getattr_(obj, name):
    if name.startswith(BLOCKED_PREFIXES) or name in BLOCKED_NAMES:
        raise AttributeError('access to attribute %r is not allowed' % name)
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


app = Flask('daemon')
namespace = {}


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
    except SyntaxError as e:
        return answer({'error': error_text(e)})
    local = {}
    try:
        exec(byte_code, restricted_globals(), local)
    except BaseException as e:
        return answer({'error': error_text(e)})
    namespace = local
    return answer({'error': None})


@app.route('/script/exec', methods=['POST'])
def execute():
    if not authorised():
        return answer({'error': 'unauthorized'}, 401)
    body = request.get_json(force=True)
    function = body['function']
    results = []
    for args in body['args']:
        try:
            results.append({'result': namespace[function](*args), 'error': None})
        except Exception as e:
            results.append({'result': None, 'error': error_text(e)})
    return answer({'results': results})


@app.route('/ping', methods=['GET'])
def ping():
    nonce = request.headers.get('X-Daemon-Nonce', '').encode()
    proof = hmac.new(SECRET, nonce, hashlib.sha256).hexdigest()
    return Response('""', mimetype='application/json', headers={'X-Daemon-Proof': proof})


if __name__ == '__main__':
    from werkzeug.serving import make_server
    make_server('127.0.0.1', PORT, app, threaded=False).serve_forever()
