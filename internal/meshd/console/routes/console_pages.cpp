// The three pages, served whole: the server fills nothing into them. The
// console page draws every value it reads as text (textContent), never as markup.
#include "meshd/console/routes/console_routes.h"

namespace meshd::console {

// The included head has to expand to a string literal with no semicolon after it, since the
// compiler joins it to the raw literal that follows. The view takes its length from the first NUL,
// so neither part may contain one. handleAdminConsole sends this page with a 403.
const std::string_view kConsoleNotConfiguredPage =
#include "meshd/console/routes/console_page_head.inc"
    R"html(<body>
<div class="center">
<div class="brand">Orvek Relay</div>
<p>Операторский вход не настроен. Задайте пароль администратора или файл операторского ключа на сервере Relay.</p>
</div>
</body>
</html>
)html";

// The script posts the password as JSON to the /auth/verify route and shows a separate message for
// 429. On success it goes to "/", a path handleAdminConsole accepts, so the server picks the page
// again with the new session.
const std::string_view kConsoleLoginPage =
#include "meshd/console/routes/console_page_head.inc"
    R"html(<body>
<div class="center">
<div class="brand">Orvek Relay</div>
<h1>Вход в админ-панель</h1>
<form id="login">
<label for="password">Пароль</label>
<input id="password" name="password" type="password" placeholder="Введите пароль" required autocomplete="current-password">
<div style="margin-top:16px"><button type="submit" id="submit">Войти</button></div>
<div class="err" id="error" hidden></div>
</form>
</div>
<script>
(function () {
  var form = document.getElementById('login');
  var err = document.getElementById('error');
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    err.hidden = true;
    fetch('/console/api/auth/verify', {
      method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({password: document.getElementById('password').value})
    }).then(function (r) {
      if (r.ok) { window.location.href = '/'; return; }
      err.textContent = r.status === 429 ? 'Слишком много попыток. Повторите позже.' : 'Неверный пароль.';
      err.hidden = false;
    }).catch(function () {
      err.textContent = 'Неверный пароль.';
      err.hidden = false;
    });
  });
})();
</script>
</body>
</html>
)html";

// The script include sits between two raw literals and must itself be string literals. A closing
// script tag anywhere in its text would end the element early and spill the rest onto the page.
const std::string_view kConsolePage =
#include "meshd/console/routes/console_page_head.inc"
    R"html(<body>
<div class="top">
<span class="brand">Orvek Relay</span>
<nav id="nav"></nav>
<span class="sp"></span>
<a class="docs" href="/docs/" target="_blank" rel="noopener noreferrer">Документация</a>
<button class="ghost" id="logout" type="button">Выход</button>
</div>
<main id="content"></main>
<footer id="footer">версия: —</footer>
<script>
)html"
#include "meshd/console/routes/console_script.inc"
    R"html(</script>
</body>
</html>
)html";

}  // namespace meshd::console
