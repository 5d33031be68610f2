// The log-in and agreement pages of the built-in OpenID provider: Russian labels on load, English after
// the "En" switch (done in the browser).
#include <string>

#include "manager/backend/api/http/client-api/openid/openid.hpp"

namespace manager::api::http::client_api::openid {

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again. For
// example, a"b&c becomes a&#34;b&amp;c. Text that already holds an entity is escaped once more,
// &amp; to &amp;amp;, and the browser decodes it back to exactly what was passed in. Both quote
// characters are covered, so the result can stand inside a quoted attribute.
std::string escape(const std::string& s) {
  std::string out;
  // This is only the lower bound: each escaped character makes the output longer, and the string
  // then grows by itself.
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Opens html, body and the header and leaves body open; a page is complete only once kFoot
// follows. The text must not contain a closing parenthesis directly followed by a double quote,
// since that ends the raw string.
const char* kHead = R"(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Auth</title>
<style>
body{margin:0;font-family:sans-serif;background:#eef1f5;color:#1d2433;display:flex;flex-direction:column;min-height:100vh;align-items:center}
header{margin-top:48px;text-align:center}
header p{margin:8px 0 24px;font-size:18px}
.card{background:#fff;border-radius:8px;box-shadow:0 2px 12px rgba(0,0,0,.08);padding:32px;width:320px}
.card h1{font-size:22px;margin:0 0 20px}
label{display:block;font-size:13px;margin:12px 0 4px}
input[type=text],input[type=password]{width:100%;box-sizing:border-box;padding:8px;border:1px solid #c8cfdb;border-radius:4px}
button{margin-top:16px;width:100%;padding:10px;border:0;border-radius:4px;background:#2f6fed;color:#fff;font-size:15px;cursor:pointer}
button.second{background:#fff;color:#2f6fed;border:1px solid #2f6fed}
footer{margin-top:auto;padding:16px;font-size:13px}
</style>
</head>
<body>
<header>
<svg width="56" height="56" viewBox="0 0 56 56" aria-hidden="true"><rect width="56" height="56" rx="12" fill="#2f6fed"/><rect x="12" y="30" width="7" height="14" fill="#fff"/><rect x="24" y="20" width="7" height="24" fill="#fff"/><rect x="36" y="12" width="7" height="32" fill="#fff"/></svg>
<p data-ru="Аналитическая платформа" data-en="Analytics platform">Аналитическая платформа</p>
</header>
)";

// The switch replaces textContent, so an element with data-en needs data-ru as well and must hold
// plain text only, because child elements would be lost. Placeholders use the separate pair
// data-ru-ph and data-en-ph, which the script reads as ruPh and enPh. The link shows the language
// it leads to, not the current one. The password toggle is looked up by id and skipped on a page
// without it.
const char* kFoot = R"(<footer><a href="#" id="lang">En</a></footer>
<script>
(function(){var l=document.getElementById('lang'),en=false;
l.addEventListener('click',function(e){e.preventDefault();en=!en;
document.querySelectorAll('[data-en]').forEach(function(n){n.textContent=en?n.dataset.en:n.dataset.ru;});
document.querySelectorAll('[data-en-ph]').forEach(function(n){n.placeholder=en?n.dataset.enPh:n.dataset.ruPh;});
document.documentElement.lang=en?'en':'ru';l.textContent=en?'Ru':'En';});
var t=document.getElementById('toggle');if(t){t.addEventListener('click',function(e){e.preventDefault();
var p=document.getElementById('password');p.type=p.type==='password'?'text':'password';});}})();
</script>
</body>
</html>
)";

}  // namespace

// Carries next and state through the form as hidden fields, so the log-in request gets them back
// together with the credentials. Both are escaped because they land inside double-quoted value
// attributes. The ids password and toggle must stay as they are, since the script in kFoot looks
// them up.
std::string RenderLogin(const std::string& next, const std::string& state) {
  std::string page = kHead;
  page += R"(<div class="card">
<h1 data-ru="Войти" data-en="Log in">Войти</h1>
<form method="post" action="/api/v1/openid/login">
<input type="hidden" name="next" value=")" +
          escape(next) + R"(">
<input type="hidden" name="state" value=")" +
          escape(state) + R"(">
<label for="login" data-ru="Логин" data-en="User name">Логин</label>
<input type="text" id="login" name="login" placeholder="Введите свой логин" data-ru-ph="Введите свой логин" data-en-ph="Enter your user name" autocomplete="username">
<label for="password" data-ru="Пароль" data-en="Password">Пароль</label>
<input type="password" id="password" name="password" placeholder="Пароль" data-ru-ph="Пароль" data-en-ph="Password" autocomplete="current-password">
<a href="#" id="toggle">&#128065;</a>
<label><input type="checkbox"> <span data-ru="Запомнить меня" data-en="Remember me">Запомнить меня</span></label>
<button type="submit" data-ru="Войти" data-en="Log in">Войти</button>
<button type="submit" class="second" data-ru="Забыли пароль" data-en="Forgot password">Забыли пароль</button>
</form>
</div>
)";
  page += kFoot;
  return page;
}

// Built like the log-in page, but with callback and state as the hidden values and no toggle
// element, so only the language switch of the shared script takes effect here.
std::string RenderAgreement(const std::string& callback, const std::string& state) {
  std::string page = kHead;
  page += R"(<div class="card">
<form method="post" action="/api/v1/openid/agreement">
<input type="hidden" name="callback" value=")" +
          escape(callback) + R"(">
<input type="hidden" name="state" value=")" +
          escape(state) + R"(">
<button type="submit" data-ru="Разрешить" data-en="Allow">Разрешить</button>
</form>
</div>
)";
  page += kFoot;
  return page;
}

}  // namespace manager::api::http::client_api::openid
