<?php
// The router of `php -S`: PHP's own SoapServer behind two descriptions,
// doc.wsdl (document/literal, wrapped) and rpc.wsdl (rpc/encoded).
// GET /doc or /rpc answers the description with "@BASE@" made this
// server's address; a POST there is a call. The document service lacks
// the "missing" operation its description offers, so calling it gives the
// fault that SoapServer itself makes.

$service = trim(parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH), '/');
if ($service !== 'doc' && $service !== 'rpc') {
    http_response_code(404);
    return true;
}
$wsdl = __DIR__ . "/$service.wsdl";
if ($_SERVER['REQUEST_METHOD'] === 'GET') {
    header('Content-Type: text/xml; charset=utf-8');
    echo str_replace('@BASE@', 'http://' . $_SERVER['HTTP_HOST'],
                     file_get_contents($wsdl));
    return true;
}

class DocService
{
    public function add($request)
    {
        return ['result' => $request->a + $request->b];
    }
}

class RpcService
{
    public function add($a, $b)
    {
        return $a + $b;
    }
}

$server = new SoapServer($wsdl, ['cache_wsdl' => WSDL_CACHE_NONE]);
$server->setClass($service === 'doc' ? 'DocService' : 'RpcService');
$server->handle();
return true;
